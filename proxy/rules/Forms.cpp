/*
 * Reads the fields of form bodies. ReadUrlEncodedForm splits an application/x-www-form-urlencoded
 * body on '&' and '='. ReadMultipartForm first checks the Content-Type through
 * ReadParameterizedValue, MultipartSubtype and MultipartBoundary, then walks the body from
 * delimiter to delimiter and hands each part to ReadPart. ReadPart reads Content-Disposition with
 * the same ReadParameterizedValue. Any break from the expected shape gives Malformed with no
 * fields, and any part carrying a filename turns the whole result into FileUpload. ReadPartHeader
 * applies the part-header rules to header lines that are already separated from their value.
 */
#include "proxy/rules/Forms.h"

#include <utility>

#include "common/AsciiText.h"
#include "oauth/PercentEncode.h"

namespace pellix::proxy {

namespace {

constexpr std::string_view kCrLf = "\r\n";

// Empty text is no token, so an empty field name or an empty subtype fails too.
bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

struct Parameter {
  std::string name;  // lower case
  std::string value;
};

// A header value of the form `head *( OWS ";" OWS [ name "=" ( token / quoted-string ) ] )`
// (RFC 9110 sections 5.6.6 and 5.6.4), head being everything before the first ";".
struct ParameterizedValue {
  std::string_view head;
  std::vector<Parameter> parameters;
};

// Parameters keep their order and duplicates, so each caller decides what a repeat means. For
// example, `form-data; name="a"` gives head "form-data" and one parameter name = "a". The head is
// a view into text.
std::optional<ParameterizedValue> ReadParameterizedValue(std::string_view text) {
  ParameterizedValue out;
  const std::size_t semicolon = text.find(';');
  out.head = TrimHttpWhitespace(text.substr(0, semicolon));
  // With no ';' the scan starts at the end, and the loop returns at once with no parameters.
  std::size_t at = semicolon == std::string_view::npos ? text.size() : semicolon;
  auto skipBlanks = [&] {
    while (at < text.size() && IsHttpBlank(text[at])) ++at;
  };
  while (true) {
    skipBlanks();
    if (at == text.size()) return out;
    // Anything other than ';' after a parameter, as in "a=b c", rejects the whole value.
    if (text[at] != ';') return std::nullopt;
    ++at;
    skipBlanks();
    // A bare ';' (";;", or one at the end) is skipped without adding a parameter.
    if (at == text.size() || text[at] == ';') continue;  // an empty parameter
    const std::size_t nameStart = at;
    while (at < text.size() && IsTokenChar(text[at])) ++at;
    // The name must be followed directly by '=', with no blanks; a name with no value is rejected.
    if (at == nameStart || at == text.size() || text[at] != '=') return std::nullopt;
    Parameter parameter{AsciiLowered(text.substr(nameStart, at - nameStart)), {}};
    ++at;
    if (at < text.size() && text[at] == '"') {
      ++at;
      bool closed = false;
      while (at < text.size()) {
        const auto c = static_cast<unsigned char>(text[at++]);
        if (c == '"') {
          closed = true;
          break;
        }
        // The escaped byte is kept without its backslash and must itself be quoted text.
        if (c == '\\') {
          if (at == text.size()) return std::nullopt;
          const char escaped = text[at++];
          if (!IsQuotedTextChar(escaped)) return std::nullopt;
          parameter.value += escaped;
        } else if (!IsQuotedTextChar(static_cast<char>(c))) {
          return std::nullopt;  // a control byte is neither qdtext nor obs-text
        } else {
          parameter.value += static_cast<char>(c);
        }
      }
      if (!closed) return std::nullopt;
    } else {
      const std::size_t valueStart = at;
      while (at < text.size() && IsTokenChar(text[at])) ++at;
      if (at == valueStart) return std::nullopt;
      parameter.value = text.substr(valueStart, at - valueStart);
    }
    out.parameters.push_back(std::move(parameter));
  }
}

// RFC 2046 section 5.1.1: 1 to 70 bchars, the last not a blank.
bool IsBoundary(std::string_view text) {
  // For example, "abc " fails on its last blank, while "a b" passes; 71 bchars fail on length.
  if (text.empty() || text.size() > 70 || text.back() == ' ') return false;
  for (char c : text) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Returns a view into mediaType: the type is compared in any case, and the subtype is returned as
// written.
std::optional<std::string_view> MultipartSubtype(std::string_view mediaType) {
  const std::size_t slash = mediaType.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view type = mediaType.substr(0, slash);
  const std::string_view subtype = mediaType.substr(slash + 1);
  if (!EqualsIgnoringAsciiCase(type, "multipart") || !IsToken(subtype)) return std::nullopt;
  return subtype;
}

FormFields Malformed() {
  return {{}, FormProblem::Malformed};
}

// What one body part says about itself.
struct PartReading {
  bool ok = false;
  bool file = false;
  FormField field;
};

// One body part: header lines each ending CRLF, then optionally CRLF and the
// value (RFC 2046 section 5.1.1, body-part).
PartReading ReadPart(std::string_view part) {
  // Every early return leaves ok false, which ReadMultipartForm turns into Malformed.
  PartReading out;
  std::optional<std::string> name;
  bool sawDisposition = false;
  std::size_t at = 0;
  while (true) {
    // A CRLF at a line's start is the blank line; everything after it, CRLFs included, is the
    // value.
    if (part.substr(at, 2) == kCrLf) {
      out.field.value = part.substr(at + 2);
      break;
    }
    if (at == part.size()) break;  // headers only: an empty value
    const std::size_t end = part.find(kCrLf, at);
    // A header line without its CRLF makes the part unreadable.
    if (end == std::string_view::npos) return out;
    const std::string_view line = part.substr(at, end - at);
    at = end + 2;
    // Folded lines are obsolete (RFC 9112 section 5.2) and no form sender writes them.
    if (IsHttpBlank(line.front())) return out;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) return out;
    const std::string_view fieldName = line.substr(0, colon);
    const std::string_view fieldValue = TrimHttpWhitespace(line.substr(colon + 1));
    if (EqualsIgnoringAsciiCase(fieldName, "Content-Disposition")) {
      // Two Content-Disposition fields could name the part twice, so the part is refused.
      if (sawDisposition) return out;
      sawDisposition = true;
      const auto disposition = ReadParameterizedValue(fieldValue);
      if (!disposition || !EqualsIgnoringAsciiCase(disposition->head, "form-data")) return out;
      for (const Parameter& parameter : disposition->parameters) {
        if (parameter.name == "name") {
          if (name) return out;
          name = parameter.value;
        } else if (parameter.name == "filename" || parameter.name == "filename*") {
          // Only the presence of a filename is kept, whatever its value.
          out.file = true;
        }
      }
    } else if (EqualsIgnoringAsciiCase(fieldName, "Content-Transfer-Encoding")) {
      // Any other coding would hand the coded text on as the value.
      const std::string coding = AsciiLowered(fieldValue);
      if (coding != "7bit" && coding != "8bit" && coding != "binary") return out;
    }
  }
  // A part with no Content-Disposition, or with an empty name, also fails.
  if (!name || name->empty()) return out;
  out.field.name = std::move(*name);
  out.ok = true;
  return out;
}

// After a boundary: optional blanks, then CRLF. Returns the offset after the CRLF.
std::optional<std::size_t> SkipPaddingAndCrLf(std::string_view body, std::size_t at) {
  while (at < body.size() && IsHttpBlank(body[at])) ++at;
  // Used right after a dash-boundary: "--xy  \r\n" passes, and "--xyz\r\n" fails here on the 'z'.
  if (body.substr(at, 2) != kCrLf) return std::nullopt;
  return at + 2;
}

}  // namespace

// For example, "a=1&&b" gives a = "1" and b, whose value is left as constructed; the empty piece
// between the '&'s adds nothing. Names and values go through DecodeFormComponent. No problem is
// ever set here.
FormFields ReadUrlEncodedForm(std::string_view body) {
  FormFields out;
  while (true) {
    const std::size_t amp = body.find('&');
    const std::string_view piece = body.substr(0, amp);
    if (!piece.empty()) {
      const std::size_t equals = piece.find('=');
      FormField field;
      field.name = DecodeFormComponent(piece.substr(0, equals));
      if (equals != std::string_view::npos)
        field.value = DecodeFormComponent(piece.substr(equals + 1));
      out.fields.push_back(std::move(field));
    }
    if (amp == std::string_view::npos) break;
    body.remove_prefix(amp + 1);
  }
  return out;
}

std::optional<std::string> MultipartBoundary(std::string_view contentType) {
  const auto value = ReadParameterizedValue(contentType);
  if (!value || !MultipartSubtype(value->head)) return std::nullopt;
  std::optional<std::string> boundary;
  for (const Parameter& parameter : value->parameters) {
    if (parameter.name != "boundary") continue;
    if (boundary) return std::nullopt;  // two boundaries: no way to tell which frames the body
    boundary = parameter.value;
  }
  // The boundary is checked only after every parameter is read, so a duplicate is refused even
  // when the first one is invalid.
  if (!boundary || !IsBoundary(*boundary)) return std::nullopt;
  return boundary;
}

// lines holds only header lines, each ending in CRLF, without the blank line. Unlike ReadPart, an
// empty line fails here, and the filename's value and the Content-Type are kept. A later filename
// or Content-Type replaces an earlier one.
std::optional<PartHeader> ReadPartHeader(std::string_view lines) {
  PartHeader out;
  std::optional<std::string> name;
  bool sawDisposition = false;
  std::size_t at = 0;
  while (at < lines.size()) {
    const std::size_t end = lines.find(kCrLf, at);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = lines.substr(at, end - at);
    at = end + 2;
    if (line.empty() || IsHttpBlank(line.front())) return std::nullopt;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) return std::nullopt;
    const std::string_view fieldName = line.substr(0, colon);
    const std::string_view fieldValue = TrimHttpWhitespace(line.substr(colon + 1));
    if (EqualsIgnoringAsciiCase(fieldName, "Content-Disposition")) {
      if (sawDisposition) return std::nullopt;
      sawDisposition = true;
      const auto disposition = ReadParameterizedValue(fieldValue);
      if (!disposition || !EqualsIgnoringAsciiCase(disposition->head, "form-data")) {
        return std::nullopt;
      }
      for (const Parameter& parameter : disposition->parameters) {
        if (parameter.name == "name") {
          if (name) return std::nullopt;
          name = parameter.value;
        } else if (parameter.name == "filename" || parameter.name == "filename*") {
          out.filename = parameter.value;
        }
      }
    } else if (EqualsIgnoringAsciiCase(fieldName, "Content-Type")) {
      out.contentType = fieldValue;
    } else if (EqualsIgnoringAsciiCase(fieldName, "Content-Transfer-Encoding")) {
      const std::string coding = AsciiLowered(fieldValue);
      if (coding != "7bit" && coding != "8bit" && coding != "binary") return std::nullopt;
    }
  }
  if (!name || name->empty()) return std::nullopt;
  out.name = std::move(*name);
  return out;
}

// Both the subtype and a single valid boundary are required, as ReadMultipartForm requires them.
bool IsMultipartFormData(std::string_view contentType) {
  const auto value = ReadParameterizedValue(contentType);
  if (!value) return false;
  const auto subtype = MultipartSubtype(value->head);
  return subtype && EqualsIgnoringAsciiCase(*subtype, "form-data") &&
         MultipartBoundary(contentType).has_value();
}

// Traced with boundary xy and the body "--xy\r\nContent-Disposition: form-data;
// name=a\r\n\r\n1\r\n--xy--": the body opens with the dash-boundary, so at = 4, and the part
// starts at 6. The part ends at the "\r\n--xy" that follows "1", giving the field a = "1". Then
// "--" closes the body at its end.
FormFields ReadMultipartForm(std::string_view contentType, std::string_view body) {
  const auto value = ReadParameterizedValue(contentType);
  if (!value) return Malformed();
  const auto subtype = MultipartSubtype(value->head);
  if (!subtype || !EqualsIgnoringAsciiCase(*subtype, "form-data")) return Malformed();
  const auto boundary = MultipartBoundary(contentType);
  if (!boundary) return Malformed();

  const std::string dashBoundary = "--" + *boundary;
  const std::string delimiter = std::string(kCrLf) + dashBoundary;
  // The first dash-boundary opens the body or follows the preamble's CRLF.
  std::size_t at = 0;
  // Without a leading dash-boundary, whatever precedes the first CRLF plus dash-boundary is
  // preamble and is skipped.
  if (body.substr(0, dashBoundary.size()) == dashBoundary) {
    at = dashBoundary.size();
  } else {
    const std::size_t found = body.find(delimiter);
    if (found == std::string_view::npos) return Malformed();
    at = found + delimiter.size();
  }
  // At least one part before the closing delimiter.
  auto partStart = SkipPaddingAndCrLf(body, at);
  if (!partStart) return Malformed();

  FormFields out;
  bool file = false;
  while (true) {
    // A part ends at the first delimiter, so a value that holds CRLF "--" and the boundary is cut
    // short there.
    const std::size_t end = body.find(delimiter, *partStart);
    if (end == std::string_view::npos) return Malformed();  // no closing delimiter
    PartReading part = ReadPart(body.substr(*partStart, end - *partStart));
    if (!part.ok) return Malformed();
    file = file || part.file;
    out.fields.push_back(std::move(part.field));
    at = end + delimiter.size();
    // "--" right after a delimiter closes the body; anything else must be padding and the CRLF of
    // the next part.
    if (body.substr(at, 2) == "--") {
      at += 2;
      while (at < body.size() && IsHttpBlank(body[at])) ++at;
      // The epilogue, if any, starts after a CRLF.
      if (at != body.size() && body.substr(at, 2) != kCrLf) return Malformed();
      break;
    }
    partStart = SkipPaddingAndCrLf(body, at);
    if (!partStart) return Malformed();
  }
  // One file part discards every field read, the plain ones too.
  if (file) return {{}, FormProblem::FileUpload};
  return out;
}

}  // namespace pellix::proxy
