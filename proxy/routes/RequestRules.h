#pragma once
// The request rules of the proxy as plain functions over bytes: the intake
// (completion and local replies, proxy/rules/Intake.h), the credential
// (proxy/rules/Credential.h), and the routes that rewrite a request for the API
// server (proxy/rules/Route.h, one file each). No sockets, no widgets.

#include <string_view>

#include "proxy/routes/Routes.h"
#include "proxy/rules/Credential.h"
#include "proxy/rules/Intake.h"
#include "proxy/rules/Route.h"

namespace pellix::proxy {

// Rewrites one complete request (the first requestLength bytes of the buffer)
// by the context's route (its CreateRequest, or ShowRefusal when refused),
// after one credential check for all routes (JudgeCredential, which reads the
// header block alone, so the engine runs it before the body): each line
// of the header block holding a Basic token (see BasicTokenOffset) is an
// Authorization line; its token, trimmed, must have the Md5Hex idPassDigest
// (an empty digest matches nothing). context.sign is called at most once, after
// the line pass, and only for a request that is forwarded.
//
// Legacy: the request line is the first line beginning "POST"; its form
// (".json" anywhere in it, else ".xml") sets xml and is the form signed, and it
// becomes "POST <api>/1/statuses/update.<form> HTTP/1.1". Every other line
// beginning "POST" is rewritten into a request line too, by its own form. A
// line containing "Host:" (any case) becomes "Host: <api authority>". The body
// is the first non-empty line after exactly one empty line, sent with "\r\n" and
// one more "\r\n" after it; but a body whose Content-Type is not
// application/x-www-form-urlencoded and that a Content-Length frames is sent as
// its exact bytes, unsigned.
//
// XV2: the same line rules pick the request line, the credential and the form;
// the form (the body line of application/x-www-form-urlencoded, or the whole
// multipart/form-data body) becomes the JSON of "POST /2/tweets HTTP/1.1", with
// the API's Host line, Content-Type and Content-Length lines for the JSON in
// place of the client's, the client's other lines as they came, and a signature
// over the protocol parameters alone. A form the post cannot be made of (no
// status, bad UTF-8, a file, a malformed or other body) gets BadRequest or
// MediaUnsupported, and the outcome AnswerAndClose: this route closes after
// every reply. Without a POST line the first line is the request line, and the
// call it names decides (see ReadClientCall in proxy/routes/XV2Call.h): show,
// destroy and verify_credentials go to their v2 calls without a body, the list
// reads get an empty list in Rewrite::answer and any other call a 404 there,
// both AnswerAndClose; statuses/update by another method gets MethodNotAllowed.
//
// Passthrough: the method, path and query are kept (origin form), the Host
// line is the API's, the body goes on as its bytes; the signature covers the
// query and a form body. An absolute target naming another host gets
// BadRequest, a malformed request line BadRequest and AnswerAndClose; a method
// other than GET, HEAD, POST, PUT, PATCH and DELETE gets UnknownMethod.
//
// Local replies, in this order: each Authorization line without a Basic token
// adds MissingCredential, each non-matching one WrongCredential; no
// Authorization line at all adds MissingCredential; a request with none of
// these refusals but no POST line gets MethodNotAllowed. A request without
// local replies is forwarded (outcome Forward, ForwardOk), and only such a
// request is signed: its first Authorization line becomes the signed line, any
// later Authorization line is removed. In a request that is not forwarded every
// Authorization line becomes empty text. No Basic token ever reaches upstream,
// nor Expect, nor a field whose name holds '_' (droppedFieldNames names those).
Rewrite RewriteRequest(std::string_view request, const RewriteContext& context);

}  // namespace pellix::proxy
