#pragma once
// A valid maintenance policy and a contract admitted by it, for the tests
// that change one detail at a time.

#include <string>

#include "maintenance/policy/contract.h"
#include "maintenance/policy/policy_json.h"
#include "maintenance/policy/policy_types.h"

namespace qh::test {

// octo/app (id 42), src/ and tests/test_bug.py, a pytest reproduction and a
// unit check, claude then codex with one handoff.
inline MaintenancePolicy sample_policy() {
  MaintenancePolicy p;
  p.revision = "r1";
  p.repository = {42, "octo/app"};
  p.allowed_paths = {{"src", AllowedPathKind::Directory}, {"tests/test_bug.py", AllowedPathKind::File}};
  p.commands = {{"reproduce", "/usr/bin/python3", {"-m", "pytest", "tests/test_bug.py"}, ".", 600},
                {"unit", "/usr/bin/make", {"test"}, ".", 900}};
  p.reproduction_ids = {"reproduce"};
  p.required_check_ids = {"unit"};
  p.providers = {PolicyProvider::Claude, PolicyProvider::Codex};
  p.budget = {1800, 3600, 5000000, 2, 1, 1, 1};
  return p;
}

inline MaintenanceContract sample_contract(const MaintenancePolicy& p = sample_policy()) {
  MaintenanceContract c;
  c.repository = p.repository;
  c.base_sha = std::string(40, 'a');
  c.issue.number = 7;
  c.issue.title = "a";
  c.issue.body = "b";
  c.issue.updated_at_ms = 1700000000000;
  c.issue.revision_digest = maintenance_issue_digest(7, 1700000000000, "a", "b");
  c.policy.revision = p.revision;
  c.policy.digest = *maintenance_policy_digest(p);
  c.allowed_paths = p.allowed_paths;
  c.regression_test_paths = {"tests/test_bug.py"};
  c.acceptance_criteria = {"The reproduction passes."};
  c.reproduction = p.commands[0];
  c.checks = {p.commands[1]};
  c.providers = p.providers;
  c.budget = p.budget;
  return c;
}

}  // namespace qh::test
