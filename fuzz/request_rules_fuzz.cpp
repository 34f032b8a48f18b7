// Fuzzes the request rules over what a local client may send on one connection.
//
// For each request shape, on the buffer left after each decided request: the
// completion test resumed byte by byte and resumed over pieces gives, at every
// length it is asked, what the one-shot test gives for that prefix; a body
// dropped after its header block (BodyDrain), fed whole or byte by byte, ends
// exactly where the completion test ends the request, and overruns exactly
// where it is too large. Every complete request is rewritten by every route
// with a digest that accepts its first checked token; no Basic token may
// reach upstream, nor Expect or a field whose name holds '_'; the credential
// judged on the header block alone is the one the whole request gets, and
// among other accounts' digests the token's own, wherever it stands, gives
// the same verdict and names its account. The credential mask,
// fed the whole input in pieces, turns every byte of every checked token into
// '*'. The head read once for the check and the route (ReadRequestHead) holds
// the line rules' own lines and fields, each field on a line of its own.
// Piece lengths come from the input's own bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/Md5.h"
#include "proxy/engine/ProxySettings.h"
#include "proxy/routes/RequestRules.h"
#include "proxy/routes/Routes.h"
#include "proxy/rules/HeaderLines.h"
#include "proxy/rules/HopByHop.h"
#include "proxy/rules/RequestHead.h"

namespace {

using pellix::ApiOrigin;
using pellix::proxy::BodyDrain;
using pellix::proxy::Completion;
using pellix::proxy::CompletionResult;
using pellix::proxy::RequestCompletion;
using pellix::proxy::RequestShape;
using pellix::proxy::Rewrite;
using pellix::proxy::RewriteContext;
using pellix::proxy::Route;
using pellix::proxy::TokenSpan;

constexpr RequestShape kShapes[] = {RequestShape::StatusUpdate, RequestShape::AnyRequest};
// Every route the registry holds, as common/RouteList.h lists them.
const std::span<const Route* const> kRoutes = pellix::proxy::RegisteredRoutes();
// The shortest token whose leaking upstream is checked.
constexpr std::size_t kMinTokenLength = 4;

// Stops the run, naming the rule that failed.
void Check(bool holds, const char* rule) {
  if (holds) return;
  std::fprintf(stderr, "request_rules: %s\n", rule);
  std::abort();
}

bool Same(const CompletionResult& a, const CompletionResult& b) {
  return a.state == b.state && a.requestLength == b.requestLength &&
         a.expectsContinue == b.expectsContinue;
}

// Where the pieces of bytes end: a piece starting at byte c is 1 + c % modulus long.
std::vector<std::size_t> PieceEnds(std::string_view bytes, unsigned modulus) {
  std::vector<std::size_t> ends;
  for (std::size_t at = 0; at < bytes.size();) {
    at = std::min(bytes.size(), at + 1 + static_cast<unsigned char>(bytes[at]) % modulus);
    ends.push_back(at);
  }
  return ends;
}

// Checks the completion test over one buffer and returns its answer for the whole.
CompletionResult CheckCompletion(std::string_view buffer, RequestShape shape) {
  std::vector<CompletionResult> oneShot;
  oneShot.reserve(buffer.size() + 1);
  for (std::size_t length = 0; length <= buffer.size(); ++length) {
    oneShot.push_back(pellix::proxy::TestCompletion(buffer.substr(0, length), shape));
  }

  RequestCompletion byByte(shape);
  for (std::size_t length = 0; length <= buffer.size(); ++length) {
    Check(Same(byByte.Test(buffer.substr(0, length)), oneShot[length]),
          "fed byte by byte, the completion test differs from the one-shot test");
  }

  RequestCompletion inPieces(shape);
  for (std::size_t end : PieceEnds(buffer, 37)) {
    Check(Same(inPieces.Test(buffer.substr(0, end)), oneShot[end]),
          "fed in pieces, the completion test differs from the one-shot test");
  }

  // A body dropped after the header block ends where the request does.
  RequestCompletion probe(shape);
  probe.Test(buffer);
  const std::size_t headerEnd = probe.HeaderEnd();
  if (headerEnd != 0 && headerEnd <= buffer.size() &&
      oneShot[headerEnd].state == Completion::Incomplete) {
    const std::string_view body = buffer.substr(headerEnd);
    BodyDrain atOnce = probe.RestOfBody();
    const std::size_t taken = atOnce.Take(body);
    BodyDrain byByte = probe.RestOfBody();
    std::size_t takenByByte = 0;
    for (std::size_t i = 0; i < body.size() && !byByte.Done() && !byByte.Overrun(); ++i) {
      takenByByte += byByte.Take(body.substr(i, 1));
    }
    Check(taken == takenByByte && atOnce.Done() == byByte.Done() &&
              atOnce.Overrun() == byByte.Overrun(),
          "the body drain depends on where pieces end");
    const CompletionResult& end = oneShot.back();
    if (end.state == Completion::Complete) {
      Check(atOnce.Done() && headerEnd + taken == end.requestLength,
            "the body drain ends elsewhere than the request");
    } else if (end.state == Completion::TooLarge) {
      Check(atOnce.Overrun(), "the body drain takes a body too large for the request");
    } else {
      Check(!atOnce.Done() && !atOnce.Overrun() && taken == body.size(),
            "the body drain ends a request still incomplete");
    }
  }

  const CompletionResult whole = oneShot.back();
  Check(whole.requestLength <= buffer.size(), "requestLength beyond the buffer");
  if (whole.state == Completion::TooLarge) {
    Check(whole.requestLength == buffer.size(), "TooLarge does not drop the whole buffer");
  }
  if (whole.state == Completion::Incomplete) {
    Check(whole.requestLength == 0, "Incomplete with a requestLength");
  }
  return whole;
}

// The complete requests of the input, as the engine would take them off the
// buffer one after the other; a request refused for its header block is dropped
// and the rest read on.
void CollectRequests(std::string_view input, RequestShape shape,
                     std::vector<std::pair<std::size_t, std::size_t>>& requests) {
  std::size_t offset = 0;
  while (offset < input.size()) {
    const CompletionResult result = CheckCompletion(input.substr(offset), shape);
    const bool dropped =
        result.state == Completion::LengthRequired || result.state == Completion::BadRequest;
    if (result.state == Completion::Complete) {
      requests.emplace_back(offset, result.requestLength);
    } else if (!dropped) {
      break;
    }
    if (result.requestLength == 0) break;
    offset += result.requestLength;
  }
}

// The request with every checked token of at least kMinTokenLength bytes
// replaced by a code of the same length in letters of the alphabet: equal
// tokens get equal codes, different ones different codes. Letters alone cannot
// change how a line reads (every keyword the rules look for holds a ":", a
// blank or a "."), so the rewrite may differ only where it copies token bytes.
std::string ReplaceTokens(std::string_view request, const std::vector<TokenSpan>& spans,
                          std::string_view alphabet) {
  std::string out(request);
  std::map<std::string_view, std::size_t> codes;
  for (const TokenSpan& span : spans) {
    if (span.end - span.begin < kMinTokenLength) continue;
    const std::string_view token = request.substr(span.begin, span.end - span.begin);
    const std::size_t code = codes.emplace(token, codes.size()).first->second;
    std::size_t rest = code;
    for (std::size_t i = span.end; i-- > span.begin;) {
      out[i] = alphabet[rest % alphabet.size()];
      rest /= alphabet.size();
    }
    // Four letters of 16 give 65536 codes, far more than a header block has lines.
    Check(rest == 0, "more distinct tokens than codes");
  }
  return out;
}

struct Rewritten {
  Rewrite rewrite;
  int signCalls = 0;
};

Rewritten RewriteAccepting(std::string_view request, const Route* route, const ApiOrigin& api) {
  const std::vector<TokenSpan> spans = pellix::proxy::CheckedTokens(request, *route);
  std::string digest;
  if (!spans.empty()) {
    const std::string token(request.substr(spans[0].begin, spans[0].end - spans[0].begin));
    digest = pellix::Md5Hex(token.c_str());
  }
  Rewritten out;
  RewriteContext context;
  context.idPassDigest = digest;
  context.api = &api;
  context.route = route;
  context.sign = [&out](const pellix::RequestToSign&) {
    ++out.signCalls;
    return std::string("Authorization: OAuth x");
  };
  out.rewrite = pellix::proxy::RewriteRequest(request, context);
  return out;
}

// A field name of the header block sent upstream, lines up to the blank one.
bool SendsDroppedField(const Rewrite& rewrite) {
  for (std::size_t i = 1; i < rewrite.upstream.size(); ++i) {
    const std::string& text = rewrite.upstream[i];
    if (text == "\r\n") break;
    const std::optional<pellix::proxy::Field> field = pellix::proxy::SplitField(text);
    if (field && pellix::proxy::IsDroppedRequestField(field->name)) return true;
  }
  return false;
}

void CheckHead(std::string_view request) {
  const pellix::proxy::RequestHead head = pellix::proxy::ReadRequestHead(request);
  Check(head.lines == pellix::proxy::SplitRequestLines(head.block), "the head's lines differ");
  Check(head.block.size() + head.body.size() <= request.size(), "the head outgrew the request");
  std::size_t previous = 0;
  for (const pellix::proxy::HeadField& field : head.fields) {
    Check(field.line < head.lines.size(), "a field on no line");
    Check(field.line >= previous, "fields out of order");
    previous = field.line + 1;
    Check(head.Value(field.name) == pellix::proxy::HeaderValue(head.block, field.name),
          "a field's value differs from the line rules'");
  }
  if (head.requestLineOk) {
    Check(!head.method.empty() && head.lines.front().starts_with(head.method),
          "a request line without its method");
  }
}

void CheckRewrite(std::string_view request, const Route* route, const ApiOrigin& api) {
  const std::vector<TokenSpan> spans = pellix::proxy::CheckedTokens(request, *route);
  for (const TokenSpan& span : spans) {
    Check(span.begin < span.end && span.end <= request.size(), "a token span outside the request");
  }

  const Rewritten plain = RewriteAccepting(request, route, api);
  Check(plain.signCalls <= 1, "signed more than once");
  if (!plain.rewrite.ForwardOk()) Check(plain.signCalls == 0, "signed a request that stays here");
  Check(!SendsDroppedField(plain.rewrite), "Expect or a field named with '_' reaches upstream");

  // The credential judged on the header block alone, as the engine judges it
  // before the body, is the whole request's.
  std::string digest;
  if (!spans.empty()) {
    digest = pellix::Md5Hex(
        std::string(request.substr(spans[0].begin, spans[0].end - spans[0].begin)).c_str());
  }
  const pellix::proxy::RequestParts parts = pellix::proxy::SplitRequest(request);
  const std::string_view headerBlock =
      parts.headerEnded
          ? request.substr(0, static_cast<std::size_t>(parts.body.data() - request.data()))
          : request;
  const pellix::proxy::CredentialVerdict early =
      pellix::proxy::JudgeCredential(headerBlock, *route, digest);
  const pellix::proxy::CredentialVerdict late =
      pellix::proxy::JudgeCredential(request, *route, digest);
  Check(
      early.replies == late.replies && early.authorized.has_value() == late.authorized.has_value(),
      "the credential judged on the header block differs from the whole request's");
  if (!early.authorized) {
    Check(plain.rewrite.replies == early.replies && !plain.rewrite.ForwardOk(),
          "a refused credential is not answered with its own replies");
  }
  if (!digest.empty()) {
    // Not hexadecimal: no token has them.
    const std::string others[] = {std::string(32, 'z'), std::string(32, 'y')};
    std::vector<std::string_view> digests(std::begin(others), std::end(others));
    const std::size_t at = request.size() % (digests.size() + 1);
    digests.insert(digests.begin() + static_cast<std::ptrdiff_t>(at), digest);
    const pellix::proxy::CredentialVerdict several =
        pellix::proxy::JudgeCredential(request, *route, digests);
    Check(several.replies == late.replies &&
              several.authorized.has_value() == late.authorized.has_value(),
          "the credential judged among several accounts differs from one account's verdict");
    if (several.authorized) {
      Check(several.authorized->account() == at &&
                several.authorized->lines() == late.authorized->lines(),
            "the credential chose another account than the one its token matches");
    }
  }

  // Two copies whose long tokens differ in every byte from each other: no
  // upstream text may tell them, or the original, apart.
  const std::string first = ReplaceTokens(request, spans, "ABCDEFGHIJKLMNOP");
  const std::string second = ReplaceTokens(request, spans, "QRSTUVWXYZabcdef");
  for (const std::string& copy : {first, second}) {
    const std::vector<TokenSpan> copySpans = pellix::proxy::CheckedTokens(copy, *route);
    Check(copySpans.size() == spans.size(), "replacing tokens changed the checked lines");
    for (std::size_t i = 0; i < spans.size(); ++i) {
      Check(copySpans[i].begin == spans[i].begin && copySpans[i].end == spans[i].end,
            "replacing tokens moved a checked token");
    }
    const Rewritten other = RewriteAccepting(copy, route, api);
    Check(other.rewrite.outcome == plain.rewrite.outcome,
          "the credential check depends on more than which tokens are equal");
    Check(other.rewrite.replies == plain.rewrite.replies,
          "the local replies depend on more than which tokens are equal");
    Check(other.rewrite.upstream == plain.rewrite.upstream, "a Basic token reaches upstream");
  }
}

// The input as the window shows it, fed to the mask piece by piece.
std::string MaskInPieces(std::string_view input, const std::vector<std::size_t>& ends) {
  pellix::proxy::CredentialMask mask;
  std::string shown;
  std::size_t at = 0;
  for (std::size_t end : ends) {
    const std::string piece = mask.Mask(input.substr(at, end - at));
    Check(piece.size() == end - at, "the mask changed a piece's length");
    shown += piece;
    at = end;
  }
  return shown;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  std::vector<std::pair<std::size_t, std::size_t>> requests;
  for (RequestShape shape : kShapes) CollectRequests(input, shape, requests);
  std::sort(requests.begin(), requests.end());
  requests.erase(std::unique(requests.begin(), requests.end()), requests.end());

  ApiOrigin api;
  api.host = "api.example";
  for (const auto& [offset, length] : requests) {
    CheckHead(input.substr(offset, length));
    for (const Route* route : kRoutes) CheckRewrite(input.substr(offset, length), route, api);
  }

  std::vector<std::size_t> everyByte(size);
  for (std::size_t i = 0; i < size; ++i) everyByte[i] = i + 1;
  const std::string shown = MaskInPieces(input, PieceEnds(input, 23));
  // Where a line's token begins must not depend on where the pieces end.
  Check(shown == MaskInPieces(input, everyByte), "the mask depends on where pieces end");
  for (const auto& [offset, length] : requests) {
    for (const Route* route : kRoutes) {
      for (const TokenSpan& span :
           pellix::proxy::CheckedTokens(input.substr(offset, length), *route)) {
        for (std::size_t i = offset + span.begin; i < offset + span.end; ++i) {
          Check(shown[i] == '*', "the mask shows a byte of a checked token");
        }
      }
    }
  }
  return 0;
}
