// Throughput of our SHA-1, HMAC-SHA1, SHA-256, HMAC-SHA256 and MD5 beside OpenSSL's, in one run.
// After the run, our throughput is printed as a ratio of OpenSSL's per pair.
//
//   cmake -S . -B build/bench -DPELLIX_BENCH=ON -DCMAKE_BUILD_TYPE=Release
//   cmake --build build/bench --target bench_codecs && build/bench/bench/bench_codecs

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench/AllocationCounter.h"
#include "common/Md5.h"
#include "common/Sha1.h"
#include "common/Sha256.h"

namespace {

// Hashed sizes: 64 bytes, 1 KiB and 1 MiB. The largest one sets the length of the shared message,
// and each benchmark hashes a prefix of it.
constexpr std::size_t kSizes[] = {64, 1024, 1 << 20};
// The array ends in a NUL byte, so callers pass sizeof kKey - 1 as the key length.
const unsigned char kKey[] = "kd94hf93k423kf44&pfkkdhi9sl3r4s00";  // a typical OAuth signing key

// Built once on the first call as a function-local static. A fixed seed and a linear congruential
// step in uint32, wrapping mod 2^32, make every run hash the same bytes. Each byte takes the top 8
// bits of the state, which vary more than its low bits.
const std::vector<unsigned char>& Message() {
  static const std::vector<unsigned char> message = [] {
    std::vector<unsigned char> bytes(kSizes[2]);
    std::uint32_t x = 0x12345678;
    for (auto& b : bytes) {
      x = x * 1664525u + 1013904223u;
      b = static_cast<unsigned char>(x >> 24);
    }
    return bytes;
  }();
  return message;
}

// Runs body once per iteration and records bytes and allocations per call.
template <typename Body>
void Measure(benchmark::State& state, std::size_t size, Body body) {
  // The data pointer is fetched before the counters start, so building the message on a first call
  // is not counted as an allocation of the benchmark.
  const unsigned char* data = Message().data();
  {
    // Scoped so that the destructor writes new/call and malloc/call as soon as the timed loop
    // ends.
    const pellix::bench::AllocationCounters counters(state);
    for (auto _ : state) body(data, size);
  }
  // The library divides this by the run time to give bytes_per_second, which RatioReporter
  // collects. For example, 1000 iterations of 1024 bytes record 1,024,000 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// One of the SHA family through its Init, Update and Final.
template <class Context, std::size_t DigestSize, auto Init, auto Update, auto Final>
void OursSha(benchmark::State& state, std::size_t size) {
  // Each iteration creates a fresh context, so Init and Final are timed along with Update. The
  // lambda captures nothing and takes everything from its template arguments.
  Measure(state, size, [](const unsigned char* data, std::size_t n) {
    Context context;
    unsigned char digest[DigestSize];
    Init(context);
    Update(data, static_cast<std::uint32_t>(n), context);
    Final(context, digest);
    benchmark::DoNotOptimize(digest);
  });
}

// The portable block function alone, as on CPUs without SHA instructions,
// from the hash's initial state.
template <std::size_t Words, auto Blocks, auto Init, class Context>
void OursShaPortableBlocks(benchmark::State& state, std::size_t size) {
  // Only whole 64-byte blocks are processed, with no padding or final block. For 1 MiB that is
  // 16384 blocks, so the words are not the message's digest. The chaining words are copied out of
  // context.state after Init.
  Measure(state, size, [](const unsigned char* data, std::size_t n) {
    Context context;
    Init(context);
    std::uint32_t words[Words];
    for (std::size_t i = 0; i < Words; ++i) words[i] = context.state[i];
    Blocks(data, static_cast<std::uint32_t>(n / 64), words);
    benchmark::DoNotOptimize(words);
  });
}

// The whole HMAC call, including key setup with kKey, runs in each iteration.
template <std::size_t MacSize, auto Hmac>
void OursHmac(benchmark::State& state, std::size_t size) {
  Measure(state, size, [](const unsigned char* data, std::size_t n) {
    unsigned char mac[MacSize];
    Hmac(kKey, sizeof kKey - 1, data, static_cast<std::uint32_t>(n), mac);
    benchmark::DoNotOptimize(mac);
  });
}

// Instantiations bound to plain function pointers so that they fit the function-pointer fields of
// Pair and RegisterBenchmark.
constexpr auto OursSha1 =
    OursSha<pellix::Sha1Context, 20, pellix::Sha1Init, pellix::Sha1Update, pellix::Sha1Final>;
constexpr auto OursSha256 = OursSha<pellix::Sha256Context, 32, pellix::Sha256Init,
                                    pellix::Sha256Update, pellix::Sha256Final>;
constexpr auto OursSha1PortableBlocks =
    OursShaPortableBlocks<5, pellix::Sha1BlocksPortable, pellix::Sha1Init, pellix::Sha1Context>;
constexpr auto OursSha256PortableBlocks =
    OursShaPortableBlocks<8, pellix::Sha256BlocksPortable, pellix::Sha256Init,
                          pellix::Sha256Context>;
constexpr auto OursHmacSha1 = OursHmac<20, pellix::HmacSha1>;
constexpr auto OursHmacSha256 = OursHmac<32, pellix::HmacSha256>;

// MD5 takes its arguments in another order (context first in Update, digest first in Final), so it
// does not fit the OursSha template.
void OursMd5(benchmark::State& state, std::size_t size) {
  Measure(state, size, [](const unsigned char* data, std::size_t n) {
    pellix::Md5Context context;
    unsigned char digest[16];
    pellix::Md5Init(context);
    pellix::Md5Update(context, data, static_cast<std::uint32_t>(n));
    pellix::Md5Final(digest, context);
    benchmark::DoNotOptimize(digest);
  });
}

// OpenSSL gets its best case: the algorithm fetched and the context allocated
// once, outside the timed loop, so only the hashing itself is compared.
void OpenSslDigest(benchmark::State& state, std::size_t size, const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The lambda captures ctx and md by reference, and EVP_DigestInit_ex resets the same context at
  // the start of each iteration.
  Measure(state, size, [&](const unsigned char* data, std::size_t n) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, data, n);
    EVP_DigestFinal_ex(ctx, digest, &length);
    benchmark::DoNotOptimize(digest);
  });
  // Freed only after Measure returns, because the loop reuses both objects.
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
}

void OpenSslSha1(benchmark::State& state, std::size_t size) {
  OpenSslDigest(state, size, "SHA1");
}
void OpenSslSha256(benchmark::State& state, std::size_t size) {
  OpenSslDigest(state, size, "SHA256");
}
void OpenSslMd5(benchmark::State& state, std::size_t size) {
  OpenSslDigest(state, size, "MD5");
}

void OpenSslHmac(benchmark::State& state, std::size_t size, const char* digest) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  // A mutable copy, because OSSL_PARAM_construct_utf8_string takes a non-const char pointer. The
  // length of 0 lets OpenSSL measure the string itself.
  std::string digestName = digest;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName.data(), 0),
      OSSL_PARAM_construct_end()};
  // The digest is set once on the context. Each EVP_MAC_init below keeps it and only changes the
  // key.
  EVP_MAC_CTX_set_params(ctx, params);
  Measure(state, size, [&](const unsigned char* data, std::size_t n) {
    unsigned char out[EVP_MAX_MD_SIZE];
    std::size_t length = 0;
    // A new key per call, as our HmacSha1 and HmacSha256 do.
    EVP_MAC_init(ctx, kKey, sizeof kKey - 1, nullptr);
    EVP_MAC_update(ctx, data, n);
    // sizeof out caps what OpenSSL may write into out.
    EVP_MAC_final(ctx, out, &length, sizeof out);
    benchmark::DoNotOptimize(out);
  });
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
}

void OpenSslHmacSha1(benchmark::State& state, std::size_t size) {
  OpenSslHmac(state, size, "SHA1");
}
void OpenSslHmacSha256(benchmark::State& state, std::size_t size) {
  OpenSslHmac(state, size, "SHA256");
}

// 1 << 20 gives "1MiB", 1024 gives "1KiB" and 64 gives "64B". The shifts truncate, but every entry
// of kSizes is exact. The "1MiB" spelling must match the literal names used in main.
std::string SizeName(std::size_t size) {
  if (size >= (1u << 20)) return std::to_string(size >> 20) + "MiB";
  if (size >= 1024) return std::to_string(size >> 10) + "KiB";
  return std::to_string(size) + "B";
}

// algorithm begins every benchmark name of the pair, and both function pointers share the State
// and size signature that RegisterBenchmark forwards.
struct Pair {
  std::string algorithm;
  void (*ours)(benchmark::State&, std::size_t);
  void (*openssl)(benchmark::State&, std::size_t);
};

// The order of these pairs sets both the registration order and the order of the printed ratios.
const Pair kPairs[] = {
    {"SHA1", OursSha1, OpenSslSha1},       {"HMAC-SHA1", OursHmacSha1, OpenSslHmacSha1},
    {"SHA256", OursSha256, OpenSslSha256}, {"HMAC-SHA256", OursHmacSha256, OpenSslHmacSha256},
    {"MD5", OursMd5, OpenSslMd5},
};

// Console output as usual, plus the mean bytes_per_second of every run by name.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Only per-iteration runs without errors are kept, which skips aggregates such as mean or
  // median. function_name is the registered name, for example "SHA1/pellix/1MiB". With
  // repetitions, several runs add to one Sample and are averaged later.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const auto it = run.counters.find("bytes_per_second");
      if (it == run.counters.end()) continue;
      Sample& sample = samples_[run.run_name.function_name];
      sample.sum += it->second.value;
      ++sample.count;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  double BytesPerSecond(const std::string& name) const {
    const auto it = samples_.find(name);
    // Returns 0 for an unknown name or an empty Sample, and main reads that 0 as a filtered-out
    // benchmark.
    return it == samples_.end() || it->second.count == 0 ? 0.0 : it->second.sum / it->second.count;
  }

 private:
  struct Sample {
    double sum = 0;
    int count = 0;
  };
  std::map<std::string, Sample> samples_;
};

// For example, HMAC-SHA1 with "openssl" and 1024 gives "HMAC-SHA1/openssl/1KiB". main uses this
// function both to register and to look up, which keeps the two names equal.
std::string BenchmarkName(const Pair& pair, const char* implementation, std::size_t size) {
  std::string name = pair.algorithm;
  name += '/';
  name += implementation;
  name += '/';
  name += SizeName(size);
  return name;
}

}  // namespace

int main(int argc, char** argv) {
  Message();  // build the input before any timing
  for (const Pair& pair : kPairs) {
    for (std::size_t size : kSizes) {
      benchmark::RegisterBenchmark(BenchmarkName(pair, "pellix", size).c_str(), pair.ours, size);
      benchmark::RegisterBenchmark(BenchmarkName(pair, "openssl", size).c_str(), pair.openssl,
                                   size);
    }
  }
  // The portable block runs are registered at 1 MiB only, under the names that are looked up again
  // below.
  benchmark::RegisterBenchmark("SHA1/pellix-portable/1MiB", OursSha1PortableBlocks, kSizes[2]);
  benchmark::RegisterBenchmark("SHA256/pellix-portable/1MiB", OursSha256PortableBlocks, kSizes[2]);
  // Called after registration so that command-line filters apply to every benchmark registered
  // above.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf(
      "\nThroughput of pellix as a ratio of OpenSSL's"
      " (aims on 1 MiB: SHA1 and SHA256 >= 0.5, MD5 >= 0.8)\n");
  for (const Pair& pair : kPairs) {
    for (std::size_t size : kSizes) {
      const double ours = reporter.BytesPerSecond(BenchmarkName(pair, "pellix", size));
      const double theirs = reporter.BytesPerSecond(BenchmarkName(pair, "openssl", size));
      if (ours == 0 || theirs == 0) continue;  // filtered out
      // Dividing by 1 << 20 turns bytes per second into MiB/s. For example, 524,288,000 B/s prints
      // as 500.0, and a pair running at 250.0 against 500.0 prints ratio 0.50.
      std::printf("  %-11s %-5s %8.1f MiB/s vs %8.1f MiB/s  ratio %.2f\n", pair.algorithm.c_str(),
                  SizeName(size).c_str(), ours / (1 << 20), theirs / (1 << 20), ours / theirs);
    }
  }
  // The portable block functions are compared with OpenSSL's full 1 MiB hash, which includes
  // padding and the final block.
  for (const char* algorithm : {"SHA1", "SHA256"}) {
    const std::string name = algorithm;
    const double portable = reporter.BytesPerSecond(name + "/pellix-portable/1MiB");
    const double openSsl = reporter.BytesPerSecond(name + "/openssl/1MiB");
    if (portable == 0 || openSsl == 0) continue;  // filtered out
    std::printf("  %-11s %-5s %8.1f MiB/s vs %8.1f MiB/s  ratio %.2f  (portable blocks only)\n",
                algorithm, "1MiB", portable / (1 << 20), openSsl / (1 << 20), portable / openSsl);
  }
  return 0;
}
