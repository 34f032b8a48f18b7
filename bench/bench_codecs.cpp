// Throughput of our SHA-1, HMAC-SHA1, SHA-256, HMAC-SHA256 and MD5 beside OpenSSL's, in one run.
// After the run, our throughput is printed as a ratio of OpenSSL's per pair.
//
//   cmake -S . -B build/bench -DPELLIX_BENCH=ON -DCMAKE_BUILD_TYPE=Release
//   cmake --build build/bench --target bench_codecs && build/bench/bench/bench_codecs

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "common/Md5.h"
#include "common/Sha1.h"
#include "common/Sha256.h"

namespace {

// Counts operator new calls so each benchmark shows allocations per call: a
// std::string or vector slipping into a codec would show up here (the codecs
// call neither new nor malloc).
std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

// The replacement pair is malloc/free on both sides; GCC 12 still reports the
// free inside operator delete as mismatched.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size != 0 ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
#pragma GCC diagnostic pop

namespace {

constexpr std::size_t kSizes[] = {64, 1024, 1 << 20};
const unsigned char kKey[] = "kd94hf93k423kf44&pfkkdhi9sl3r4s00";  // a typical OAuth signing key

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
  const unsigned char* data = Message().data();
  const std::uint64_t allocationsBefore = g_allocations.load();
  for (auto _ : state) body(data, size);
  const std::uint64_t allocations = g_allocations.load() - allocationsBefore;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["allocs/call"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

void OursSha1(benchmark::State& state, std::size_t size) {
  Measure(state, size, [](const unsigned char* data, std::size_t n) {
    pellix::Sha1Context context;
    unsigned char digest[20];
    pellix::Sha1Init(context);
    pellix::Sha1Update(data, static_cast<std::uint32_t>(n), context);
    pellix::Sha1Final(context, digest);
    benchmark::DoNotOptimize(digest);
  });
}

// The portable block function alone, as on CPUs without SHA instructions.
void OursSha1PortableBlocks(benchmark::State& state, std::size_t size) {
  Measure(state, size, [](const unsigned char* data, std::size_t n) {
    std::uint32_t words[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    pellix::Sha1BlocksPortable(data, static_cast<std::uint32_t>(n / 64), words);
    benchmark::DoNotOptimize(words);
  });
}

void OursHmacSha1(benchmark::State& state, std::size_t size) {
  Measure(state, size, [](const unsigned char* data, std::size_t n) {
    unsigned char mac[20];
    pellix::HmacSha1(kKey, sizeof kKey - 1, data, static_cast<std::uint32_t>(n), mac);
    benchmark::DoNotOptimize(mac);
  });
}

void OursSha256(benchmark::State& state, std::size_t size) {
  Measure(state, size, [](const unsigned char* data, std::size_t n) {
    pellix::Sha256Context context;
    unsigned char digest[32];
    pellix::Sha256Init(context);
    pellix::Sha256Update(data, static_cast<std::uint32_t>(n), context);
    pellix::Sha256Final(context, digest);
    benchmark::DoNotOptimize(digest);
  });
}

// The portable block function alone, as on CPUs without SHA instructions.
void OursSha256PortableBlocks(benchmark::State& state, std::size_t size) {
  Measure(state, size, [](const unsigned char* data, std::size_t n) {
    std::uint32_t words[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    pellix::Sha256BlocksPortable(data, static_cast<std::uint32_t>(n / 64), words);
    benchmark::DoNotOptimize(words);
  });
}

void OursHmacSha256(benchmark::State& state, std::size_t size) {
  Measure(state, size, [](const unsigned char* data, std::size_t n) {
    unsigned char mac[32];
    pellix::HmacSha256(kKey, sizeof kKey - 1, data, static_cast<std::uint32_t>(n), mac);
    benchmark::DoNotOptimize(mac);
  });
}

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
  Measure(state, size, [&](const unsigned char* data, std::size_t n) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, data, n);
    EVP_DigestFinal_ex(ctx, digest, &length);
    benchmark::DoNotOptimize(digest);
  });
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
  std::string digestName = digest;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName.data(), 0),
      OSSL_PARAM_construct_end()};
  EVP_MAC_CTX_set_params(ctx, params);
  Measure(state, size, [&](const unsigned char* data, std::size_t n) {
    unsigned char out[EVP_MAX_MD_SIZE];
    std::size_t length = 0;
    // A new key per call, as our HmacSha1 and HmacSha256 do.
    EVP_MAC_init(ctx, kKey, sizeof kKey - 1, nullptr);
    EVP_MAC_update(ctx, data, n);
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

std::string SizeName(std::size_t size) {
  if (size >= (1u << 20)) return std::to_string(size >> 20) + "MiB";
  if (size >= 1024) return std::to_string(size >> 10) + "KiB";
  return std::to_string(size) + "B";
}

struct Pair {
  std::string algorithm;
  void (*ours)(benchmark::State&, std::size_t);
  void (*openssl)(benchmark::State&, std::size_t);
};

const Pair kPairs[] = {
    {"SHA1", OursSha1, OpenSslSha1},       {"HMAC-SHA1", OursHmacSha1, OpenSslHmacSha1},
    {"SHA256", OursSha256, OpenSslSha256}, {"HMAC-SHA256", OursHmacSha256, OpenSslHmacSha256},
    {"MD5", OursMd5, OpenSslMd5},
};

// Console output as usual, plus the mean bytes_per_second of every run by name.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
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
    return it == samples_.end() || it->second.count == 0 ? 0.0 : it->second.sum / it->second.count;
  }

 private:
  struct Sample {
    double sum = 0;
    int count = 0;
  };
  std::map<std::string, Sample> samples_;
};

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
  benchmark::RegisterBenchmark("SHA1/pellix-portable/1MiB", OursSha1PortableBlocks, kSizes[2]);
  benchmark::RegisterBenchmark("SHA256/pellix-portable/1MiB", OursSha256PortableBlocks, kSizes[2]);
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
      std::printf("  %-11s %-5s %8.1f MiB/s vs %8.1f MiB/s  ratio %.2f\n", pair.algorithm.c_str(),
                  SizeName(size).c_str(), ours / (1 << 20), theirs / (1 << 20), ours / theirs);
    }
  }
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
