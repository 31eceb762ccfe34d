// Cost of redact_secrets on ordinary mixed text and on inputs built to make
// a regular-expression engine work hard. Each family runs at several sizes
// so a reader can check that time grows linearly with the text.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "redact/redact.h"

namespace {

// Deterministic mixed text: prose, code, logs, headers, URLs, environment
// lines and now and then a credential.
std::string mixed_text(size_t bytes) {
  static const char* const kLines[] = {
      "The quick brown fox jumps over the lazy dog while the build runs in the background.\n",
      "    if (result.ok()) { return std::move(result).value(); }  // keep going\n",
      "2026-01-02T03:04:05Z INFO request finished in 12ms status=200 path=/api/v1/items\n",
      "Authorization: Bearer abcdefghijklmnopqrstuvwxyz0123456789\n",
      "git clone https://user:pa55word@github.com/org/repo.git checkout\n",
      "export DATABASE_URL=postgres://admin:s3cret@db.example.com:5432/app\n",
      "token = \"ghp_abcdefghijklmnopqrstuvwxyz0123456789\" # do not commit\n",
      "Unicode text: naïve café, Ünïcödé — “quotes” and emoji 🙂 in a line\n",
      "curl -H 'Cookie: sid=abc123; theme=dark' 'https://x.test/cb?access_token=abc123&x=1'\n",
      "- [ ] task-management-system-design review with the team on Friday\n",
      "PATH=/usr/local/bin:/usr/bin:/bin\n",
      "fn main() { println!(\"hello, world\"); let x = vec![1, 2, 3]; }\n",
  };
  std::string out;
  out.reserve(bytes + 256);
  uint32_t seed = 12345;
  while (out.size() < bytes) {
    seed = seed * 1103515245u + 12345u;
    out += kLines[(seed >> 16) % (sizeof kLines / sizeof kLines[0])];
  }
  out.resize(bytes);
  return out;
}

std::string hex_text(size_t bytes) {
  std::string out;
  out.reserve(bytes);
  uint32_t seed = 7;
  while (out.size() < bytes) {
    seed = seed * 1103515245u + 12345u;
    out += "0123456789abcdef"[(seed >> 16) & 15];
  }
  return out;
}

std::string underscore_chain(size_t bytes) {
  std::string out;
  out.reserve(bytes + 2);
  while (out.size() < bytes) out += "a_";
  out.resize(bytes);
  return out;
}

std::string unterminated_private_key(size_t bytes) {
  std::string out = "-----BEGIN RSA PRIVATE KEY-----\n";
  while (out.size() < bytes) out += "MIIEowIBAAKCAQEAu1SU1LfVLPHCozMxH2Mo4lgOEePzNm0tRgeLezV6ffAt0gun\n";
  out.resize(bytes);
  return out;
}

// A line that nearly is a secret assignment, over and over.
std::string near_misses(size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += "my_api_key_name_is_long token: abc, --secret x Bearer short ";
  out.resize(bytes);
  return out;
}

template <std::string (*Make)(size_t)>
void run(benchmark::State& state) {
  const std::string text = Make(static_cast<size_t>(state.range(0)));
  qh::redact_secrets("warm up the compiled patterns");
  for (auto _ : state) {
    auto r = qh::redact_secrets(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.SetComplexityN(state.range(0));
}

void BM_MixedText(benchmark::State& s) { run<mixed_text>(s); }
void BM_Hex(benchmark::State& s) { run<hex_text>(s); }
void BM_UnderscoreChain(benchmark::State& s) { run<underscore_chain>(s); }
void BM_UnterminatedPrivateKey(benchmark::State& s) { run<unterminated_private_key>(s); }
void BM_NearMisses(benchmark::State& s) { run<near_misses>(s); }


}  // namespace

BENCHMARK(BM_MixedText)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_Hex)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_UnderscoreChain)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_UnterminatedPrivateKey)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_NearMisses)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

BENCHMARK_MAIN();
