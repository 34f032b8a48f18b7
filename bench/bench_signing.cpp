// Signing one status update end to end (nonce, timestamp, base string, signature,
// Authorization line) against liboauth's oauth_sign_url2 on the same request, and
// one request through the general signer.
// Besides time, each run reports heap allocations per signed request: operator
// new calls (our side is C++) and malloc-family calls (what liboauth uses, and
// what operator new ends in).

#include <benchmark/benchmark.h>
#include <oauth.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "oauth/Signing.h"

namespace {

std::atomic<std::uint64_t> newCalls{0};
std::atomic<std::uint64_t> mallocCalls{0};

}  // namespace

// Count every allocation in the process by interposing on glibc's allocator entry points.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void __libc_free(void* pointer);

void* malloc(std::size_t size) {
  mallocCalls.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  mallocCalls.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
void* realloc(void* pointer, std::size_t size) {
  mallocCalls.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(pointer, size);
}
}

void* operator new(std::size_t size) {
  newCalls.fetch_add(1, std::memory_order_relaxed);
  if (void* pointer = std::malloc(size == 0 ? 1 : size)) return pointer;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  return operator new(size);
}
// __libc_free rather than free: the same allocator, without GCC's new/free pairing warning.
void operator delete(void* pointer) noexcept {
  __libc_free(pointer);
}
void operator delete[](void* pointer) noexcept {
  __libc_free(pointer);
}
void operator delete(void* pointer, std::size_t) noexcept {
  __libc_free(pointer);
}
void operator delete[](void* pointer, std::size_t) noexcept {
  __libc_free(pointer);
}

namespace {

// Twitter's published example credentials.
constexpr const char* kConsumerKey = "xvz1evFS4wEEPTGEFPHBog";
constexpr const char* kConsumerSecret = "kAcSOqF21Fu85e7zjz7ZN2U4ZRhfV3WpwPAoE3Z7kBw";
constexpr const char* kToken = "370773112-GmHxMAgYyLbNEtIKZeRNFsMKPR9EyMZeS9weJAEb";
constexpr const char* kTokenSecret = "LswwdoUaIvS8ltyTt5jkRh4J50vUPVVHtR2YPi5kE";
constexpr const char* kBody = "status=hello%20world";

// Reports the allocations made since the counters were read at construction.
class AllocationCounters {
 public:
  explicit AllocationCounters(benchmark::State& state) : state_(state) {}
  ~AllocationCounters() {
    const auto requests = static_cast<double>(state_.iterations());
    state_.counters["new/request"] = static_cast<double>(newCalls - new_) / requests;
    state_.counters["malloc/request"] = static_cast<double>(mallocCalls - malloc_) / requests;
  }

 private:
  benchmark::State& state_;
  std::uint64_t new_ = newCalls;
  std::uint64_t malloc_ = mallocCalls;
};

void SignWithPellix(benchmark::State& state, pellix::Clock clock) {
  const pellix::Credentials credentials{"myAppli", kConsumerKey, kConsumerSecret, kToken,
                                        kTokenSecret};
  pellix::SigningState signer(std::move(clock));
  signer.SignRequest(credentials, kBody, true);  // the three state texts find their size
  AllocationCounters counters(state);
  for (auto _ : state) {
    std::string line = signer.SignRequest(credentials, kBody, true);
    benchmark::DoNotOptimize(line.data());
  }
}

void BM_PellixSignRequest(benchmark::State& state) {
  SignWithPellix(state, [] { return pellix::ClockReading{1276225200500, 9 * 3600}; });
}
BENCHMARK(BM_PellixSignRequest);

// The same with the machine's clock and zone, which the proxy uses.
void BM_PellixSignRequestSystemClock(benchmark::State& state) {
  SignWithPellix(state, pellix::SystemClockReading);
}
BENCHMARK(BM_PellixSignRequestSystemClock);

// The general signer on a GET with a query, HMAC-SHA256 and a realm: the route
// the proxy takes for requests other than a status update.
void BM_PellixSignGetHmacSha256(benchmark::State& state) {
  const pellix::Credentials credentials{"myAppli", kConsumerKey, kConsumerSecret, kToken,
                                        kTokenSecret};
  const pellix::RequestToSign request{"GET", "https://api.twitter.com/1.1/search/tweets.json",
                                      "q=hello%20world&count=20&include_entities=true", ""};
  const pellix::SigningOptions options{pellix::SignatureMethod::HmacSha256, "Twitter API"};
  pellix::SigningState signer([] { return pellix::ClockReading{1276225200500, 9 * 3600}; });
  signer.Sign(credentials, request, options);  // the three state texts find their size
  AllocationCounters counters(state);
  for (auto _ : state) {
    pellix::SignedRequest result = signer.Sign(credentials, request, options);
    benchmark::DoNotOptimize(result.authorizationLine.data());
  }
}
BENCHMARK(BM_PellixSignGetHmacSha256);

// liboauth makes its own nonce and timestamp and returns the signed URL and
// the POST arguments, both malloc'd.
void BM_LiboauthSignUrl2(benchmark::State& state) {
  AllocationCounters counters(state);
  for (auto _ : state) {
    char* postArguments = nullptr;
    char* url = oauth_sign_url2("http://api.twitter.com/1/statuses/update.xml?status=hello%20world",
                                &postArguments, OA_HMAC, "POST", kConsumerKey, kConsumerSecret,
                                kToken, kTokenSecret);
    benchmark::DoNotOptimize(url);
    std::free(url);
    std::free(postArguments);
  }
}
BENCHMARK(BM_LiboauthSignUrl2);

}  // namespace

BENCHMARK_MAIN();
