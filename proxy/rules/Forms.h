#pragma once
// Reading the form of a status update: application/x-www-form-urlencoded, and
// multipart/form-data as libcurl's form API (bti) sends it. Plain functions over
// bytes; no sockets.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellix::proxy {

struct FormField {
  std::string name;   // decoded bytes
  std::string value;  // decoded bytes

  bool operator==(const FormField&) const = default;
};

enum class FormProblem {
  None,
  Malformed,   // the body breaks the form's grammar (a cut body among them)
  FileUpload,  // a part carries a file, which a status update cannot take
};

struct FormFields {
  std::vector<FormField> fields;  // in body order; empty unless problem is None
  FormProblem problem = FormProblem::None;
};

// application/x-www-form-urlencoded: pieces at "&" (empty pieces skipped),
// name/value at the first "=" (a piece without one is a name with an empty
// value), "+" a blank, "%XX" a byte (a "%" without two hex digits stands for
// itself). Never fails.
FormFields ReadUrlEncodedForm(std::string_view body);

// The boundary parameter of a multipart Content-Type value, quoted or not
// (RFC 2046 section 5.1.1, RFC 9110 section 5.6.6). Empty when the media type is
// not multipart/..., the value breaks the parameter grammar, the boundary is
// missing or given twice, or it is not 1 to 70 of RFC 2046's bchars without a
// trailing blank.
std::optional<std::string> MultipartBoundary(std::string_view contentType);

// multipart/form-data (RFC 7578 over RFC 2046 section 5.1): preamble and
// epilogue ignored, parts named by Content-Disposition: form-data; name="...".
// The delimiter is CRLF "--" boundary: a boundary text inside a value that is
// not preceded by CRLF is data. Line breaks must be CRLF throughout; a body with
// LF-only breaks has no delimiter after its first line and reads as Malformed.
//
// Malformed: a Content-Type that is not multipart/form-data with a boundary; no
// delimiter; a delimiter line followed by anything but blanks and CRLF (or "--"
// for the closing one); no closing delimiter; a part without a non-empty name,
// with two Content-Disposition fields or an unreadable one, with a header line
// that is folded, unterminated or has no ":", or with a Content-Transfer-Encoding
// other than 7bit, 8bit or binary (RFC 7578 section 4.7); anything but blanks
// and CRLF right after the closing delimiter. Otherwise a part with a filename
// parameter gives FileUpload.
FormFields ReadMultipartForm(std::string_view contentType, std::string_view body);

// The header lines of one multipart/form-data body part, each ending CRLF (the
// blank line that ends them not among them), under ReadMultipartForm's rules.
struct PartHeader {
  std::string name;
  std::optional<std::string> filename;  // a filename or filename* parameter's value
  std::string contentType;              // trimmed; empty when the part names none
};
std::optional<PartHeader> ReadPartHeader(std::string_view lines);

// A Content-Type value of multipart/form-data with a boundary.
bool IsMultipartFormData(std::string_view contentType);

}  // namespace pellix::proxy
