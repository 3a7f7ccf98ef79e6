#include "testserver/sigv4_check_internal.h"

#include <time.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/sha256.h"
#include "base/text.h"
#include "signer/signer.h"

namespace testserver {

namespace {

std::unexpected<base::Error> refuse(AuthFailure failure, std::string message) {
  return std::unexpected(base::Error::with_payload(failure, std::move(message)));
}

std::optional<signer::UtcTime> parse_amz_date(std::string_view text) {
  std::string copy(text);
  struct tm parts {};
  const char* end = strptime(copy.c_str(), "%Y%m%dT%H%M%SZ", &parts);
  if (end == nullptr || *end != '\0' || copy.size() != 16) return std::nullopt;
  return std::chrono::system_clock::from_time_t(timegm(&parts));
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

std::string_view auth_failure_code(AuthFailure failure) {
  switch (failure) {
    case AuthFailure::AccessDenied: return "AccessDenied";
    case AuthFailure::InvalidAccessKeyId: return "InvalidAccessKeyId";
    case AuthFailure::AuthorizationHeaderMalformed: return "AuthorizationHeaderMalformed";
    case AuthFailure::SignatureDoesNotMatch: return "SignatureDoesNotMatch";
    case AuthFailure::RequestTimeTooSkewed: return "RequestTimeTooSkewed";
    case AuthFailure::XAmzContentSHA256Mismatch: return "XAmzContentSHA256Mismatch";
    case AuthFailure::InvalidToken: return "InvalidToken";
  }
  return "AccessDenied";
}

void restore_empty_signed_headers(HttpRequest& request) {
  const std::optional<std::string> authorization = request.header("authorization");
  if (!authorization) return;
  auto auth = signer::parse_authorization(*authorization);
  if (!auth) return;
  for (const std::string& name : auth->signed_headers) {
    if (!request.header(name)) request.headers.emplace_back(name, "");
  }
}

base::Status verify_signature(const HttpRequest& request, std::string_view service, const Credentials& credentials,
                              bool allow_unsigned_payload, signer::UtcTime now) {
  std::vector<std::string> authorizations = request.header_values("authorization");
  if (authorizations.empty())
    return refuse(AuthFailure::AccessDenied, "request is not signed: no Authorization header");
  if (authorizations.size() > 1) return refuse(AuthFailure::AccessDenied, "more than one Authorization header");
  auto auth = signer::parse_authorization(authorizations.front());
  if (!auth) return refuse(AuthFailure::AccessDenied, fmt::format("malformed Authorization header: {}", auth.error()));

  if (auth->access_key != credentials.access_key) {
    return refuse(AuthFailure::InvalidAccessKeyId, fmt::format("unknown access key {:?}", auth->access_key));
  }
  if (auth->service != service) {
    return refuse(AuthFailure::SignatureDoesNotMatch,
                  fmt::format("credential is scoped to service {:?}, this endpoint is {:?}", auth->service, service));
  }
  if (auth->region != credentials.region) {
    return refuse(AuthFailure::AuthorizationHeaderMalformed,
                  fmt::format("credential is scoped to region {:?}, expecting {:?}", auth->region, credentials.region));
  }

  const auto& signed_names = auth->signed_headers;
  auto is_signed = [&](std::string_view name) {
    return std::find(signed_names.begin(), signed_names.end(), name) != signed_names.end();
  };
  for (std::string_view required : {"host", "x-amz-date"}) {
    if (!is_signed(required)) {
      return refuse(AuthFailure::SignatureDoesNotMatch, fmt::format("header {:?} is not signed", required));
    }
  }

  std::optional<std::string> amz_date = request.header("x-amz-date");
  auto request_time = amz_date ? parse_amz_date(*amz_date) : std::nullopt;
  if (!request_time) return refuse(AuthFailure::AccessDenied, "missing or malformed x-amz-date header");
  if (amz_date->substr(0, 8) != auth->date) {
    return refuse(AuthFailure::AuthorizationHeaderMalformed,
                  fmt::format("credential date {:?} is not the date of x-amz-date {:?}", auth->date, *amz_date));
  }
  auto skew = now > *request_time ? now - *request_time : *request_time - now;
  if (skew > kMaxClockSkew) {
    return refuse(
        AuthFailure::RequestTimeTooSkewed,
        fmt::format("x-amz-date {} is more than {} minutes from the server's time", *amz_date, kMaxClockSkew.count()));
  }

  // S3 demands the header; clients of other services sign the body's hash
  // without sending it, as standard SigV4 does.
  std::optional<std::string> payload_hash = request.header("x-amz-content-sha256");
  if (!payload_hash && service == "s3") {
    return refuse(AuthFailure::XAmzContentSHA256Mismatch, "missing x-amz-content-sha256 header");
  }
  const bool sent_hash = payload_hash.has_value();
  if (!sent_hash) payload_hash = base::sha256_hex(request.body);
  bool unsigned_payload = *payload_hash == "UNSIGNED-PAYLOAD";
  if (unsigned_payload && !allow_unsigned_payload) {
    return refuse(AuthFailure::XAmzContentSHA256Mismatch, fmt::format("service {:?} needs a signed payload", service));
  }
  if (sent_hash && !unsigned_payload && *payload_hash != base::sha256_hex(request.body)) {
    return refuse(AuthFailure::XAmzContentSHA256Mismatch,
                  "x-amz-content-sha256 does not match the SHA-256 of the body");
  }

  std::vector<std::string> tokens = request.header_values("x-amz-security-token");
  if (credentials.session_token) {
    if (tokens.size() != 1 || tokens.front() != *credentials.session_token || !is_signed("x-amz-security-token")) {
      return refuse(AuthFailure::InvalidToken, "missing, unsigned or wrong x-amz-security-token");
    }
  } else if (!tokens.empty()) {
    return refuse(AuthFailure::InvalidToken, "x-amz-security-token given but this server has no session token");
  }

  signer::StringMultimap headers;
  for (const auto& [name, value] : request.headers) signer::MultimapExt::add(headers, name, value);
  signer::CanonicalHeaders canonical = signer::canonical_headers(headers, signed_names);
  std::string canonical_request = signer::canonical_request(
      request.method, request.raw_path, signer::parse_query_string(request.raw_query), canonical, *payload_hash);
  std::string to_sign = signer::string_to_sign(*amz_date, auth->scope(), canonical_request);
  signer::SigningKey key = signer::derive_signing_key(credentials.secret_key, auth->date, auth->region, auth->service);
  if (!constant_time_equal(signer::signature(key, to_sign), auth->signature)) {
    return refuse(AuthFailure::SignatureDoesNotMatch,
                  "the request signature we calculated does not match the signature you provided");
  }
  return {};
}

}  // namespace testserver
