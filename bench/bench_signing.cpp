// Signing one status update end to end (nonce, timestamp, base string, signature,
// Authorization line) against liboauth's oauth_sign_url2 on the same request, and
// one request through the general signer.
// Besides time, each run reports heap allocations per signed request.

#include <benchmark/benchmark.h>
#include <oauth.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "bench/AllocationCounter.h"
#include "oauth/Signing.h"

namespace {

using pellix::bench::AllocationCounters;

// Twitter's published example credentials.
constexpr const char* kConsumerKey = "xvz1evFS4wEEPTGEFPHBog";
constexpr const char* kConsumerSecret = "kAcSOqF21Fu85e7zjz7ZN2U4ZRhfV3WpwPAoE3Z7kBw";
constexpr const char* kToken = "370773112-GmHxMAgYyLbNEtIKZeRNFsMKPR9EyMZeS9weJAEb";
constexpr const char* kTokenSecret = "LswwdoUaIvS8ltyTt5jkRh4J50vUPVVHtR2YPi5kE";
constexpr const char* kBody = "status=hello%20world";

void SignWithPellix(benchmark::State& state, pellix::Clock clock) {
  const pellix::Credentials credentials{"myAppli", kConsumerKey, kConsumerSecret, kToken,
                                        kTokenSecret};
  // As the legacy route asks for it: a POST of the form to the .xml endpoint.
  const std::string url = pellix::EndpointUrl(pellix::DefaultApiOrigin(), true);
  const pellix::RequestToSign request{"POST", url, "", kBody};
  pellix::SigningState signer(std::move(clock));
  signer.Sign(credentials, request, {});  // the three state texts find their size
  AllocationCounters counters(state);
  for (auto _ : state) {
    pellix::SignedRequest result = signer.Sign(credentials, request, {});
    benchmark::DoNotOptimize(result.authorizationLine.data());
  }
}

void BM_PellixSignRequest(benchmark::State& state) {
  SignWithPellix(state, [] { return pellix::ClockReading{1276225200500, 9 * 3600}; });
}
BENCHMARK(BM_PellixSignRequest);

// A status of 9,000 bytes, as the proxy benchmark's long body: every byte is
// encoded twice into the base string, so the encoders set the pace here.
void BM_PellixSignLongStatus(benchmark::State& state) {
  const pellix::Credentials credentials{"myAppli", kConsumerKey, kConsumerSecret, kToken,
                                        kTokenSecret};
  const std::string url = pellix::EndpointUrl(pellix::DefaultApiOrigin(), true);
  std::string body = "status=";
  constexpr std::string_view kFiller = "abcdefghijklmnopqrstuvwxyz0123456789";
  while (body.size() < 9000) body.push_back(kFiller[(body.size() - 7) % kFiller.size()]);
  // A blank and a "%" every line's length, as a real status has them.
  for (std::size_t i = 60; i + 3 < body.size(); i += 61) body.replace(i, 3, i % 2 ? "+" : "%21");
  const pellix::RequestToSign request{"POST", url, "", body};
  pellix::SigningState signer([] { return pellix::ClockReading{1276225200500, 9 * 3600}; });
  signer.Sign(credentials, request, {});
  AllocationCounters counters(state);
  for (auto _ : state) {
    pellix::SignedRequest result = signer.Sign(credentials, request, {});
    benchmark::DoNotOptimize(result.authorizationLine.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_PellixSignLongStatus);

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
