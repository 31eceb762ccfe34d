#pragma once
// The decoded `quillhart doctor [--report]` command line.

namespace qh {

struct DoctorArgs {
  bool report = false;  // the redacted troubleshooting report instead of the checks
};

}  // namespace qh
