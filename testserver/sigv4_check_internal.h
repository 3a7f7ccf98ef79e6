// AWS Signature Version 4 verification of a received request.
//
// The server recomputes the signature from what it received: the method, the
// path exactly as sent, the query, the headers the Authorization header lists
// and the payload hash, with the configured key pair.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "signer/utils.h"
#include "testserver/http_internal.h"

namespace testserver {

struct Credentials {
  std::string access_key;
  std::string secret_key;
  std::optional<std::string> session_token;
  std::string region;
};

// Why a request was refused; the payload of the verification's error. The
// names are the S3 error codes.
enum class AuthFailure {
  AccessDenied,  // no or malformed Authorization header
  InvalidAccessKeyId,
  AuthorizationHeaderMalformed,  // scope for another region, or a scope date that is not the request's
  SignatureDoesNotMatch,         // also: signed for another service, required headers not signed
  RequestTimeTooSkewed,
  XAmzContentSHA256Mismatch,
  InvalidToken,
};

std::string_view auth_failure_code(AuthFailure failure);

// How far x-amz-date may be from the server's clock.
inline constexpr std::chrono::minutes kMaxClockSkew{15};

// The HTTP library drops a header line whose value is empty. A header the
// Authorization header lists as signed that did not arrive was such a line
// (or was never sent, which the signature then refuses); it is added back
// with its empty value.
void restore_empty_signed_headers(HttpRequest& request);

// Accepts the request when it is signed for `service` with the credentials.
// x-amz-content-sha256 is required for "s3" only; without it the payload hash
// is the SHA-256 of the body.
// "UNSIGNED-PAYLOAD" is accepted only when `allow_unsigned_payload`.
base::Status verify_signature(const HttpRequest& request, std::string_view service, const Credentials& credentials,
                              bool allow_unsigned_payload, signer::UtcTime now);

}  // namespace testserver
