#include "net/url.h"

#include <idn2.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "base/text.h"
#include "net/percent_encoding.h"

namespace net {
namespace {

std::unexpected<base::Error> url_error(UrlParseError error) {
  return base::fail(base::Error::with_payload(error, std::string(message(error))));
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
int hex_digit(char c) {
  if (is_ascii_digit(c)) return c - '0';
  return ascii_lower(c) - 'a' + 10;
}

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// --- IPv4 -------------------------------------------------------------------

// A number in decimal, octal ("0" prefix) or hex ("0x"); values beyond 32 bits
// are kept large enough to be refused, never wrapped.
std::optional<uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  uint64_t value = 0;
  constexpr uint64_t kCap = uint64_t{1} << 40;
  for (const char c : input) {
    int digit;
    if (radix == 16 && is_ascii_hex(c)) {
      digit = hex_digit(c);
    } else if (is_ascii_digit(c) && c - '0' < radix) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = std::min(kCap, value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(digit));
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view input) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t dot = input.find('.', start);
    parts.push_back(input.substr(start, dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

bool ends_in_a_number(std::string_view input) {
  std::vector<std::string_view> parts = split_dots(input);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

base::Result<Ipv4Address> parse_ipv4(std::string_view input) {
  std::vector<std::string_view> parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return url_error(UrlParseError::kInvalidIpv4Address);
  std::vector<uint64_t> numbers;
  for (const std::string_view part : parts) {
    const auto n = parse_ipv4_number(part);
    if (!n) return url_error(UrlParseError::kInvalidIpv4Address);
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return url_error(UrlParseError::kInvalidIpv4Address);
  }
  const uint64_t last = numbers.back();
  if (last >= (uint64_t{1} << (8 * (5 - numbers.size())))) return url_error(UrlParseError::kInvalidIpv4Address);
  uint64_t address = last;
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return Ipv4Address{static_cast<uint32_t>(address)};
}

// --- IPv6 -------------------------------------------------------------------

base::Result<Ipv6Address> parse_ipv6(std::string_view input) {
  constexpr auto kFail = UrlParseError::kInvalidIpv6Address;
  std::array<uint16_t, 8> address{};
  size_t piece = 0;
  std::optional<size_t> compress;
  size_t p = 0;
  auto at = [&](size_t i) { return i < input.size() ? input[i] : '\0'; };
  auto eof = [&] { return p >= input.size(); };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return url_error(kFail);
    p += 2;
    compress = ++piece;
  }
  while (!eof()) {
    if (piece == 8) return url_error(kFail);
    if (at(p) == ':') {
      if (compress) return url_error(kFail);
      ++p;
      compress = ++piece;
      continue;
    }
    uint32_t value = 0;
    size_t length = 0;
    while (length < 4 && !eof() && is_ascii_hex(at(p))) {
      value = value * 16 + static_cast<uint32_t>(hex_digit(at(p)));
      ++p;
      ++length;
    }
    if (!eof() && at(p) == '.') {
      if (length == 0) return url_error(kFail);
      p -= length;
      if (piece > 6) return url_error(kFail);
      int numbers_seen = 0;
      while (!eof()) {
        std::optional<uint32_t> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return url_error(kFail);
          }
        }
        if (eof() || !is_ascii_digit(at(p))) return url_error(kFail);
        while (!eof() && is_ascii_digit(at(p))) {
          const uint32_t number = static_cast<uint32_t>(at(p) - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return url_error(kFail);
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return url_error(kFail);
          ++p;
        }
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return url_error(kFail);
      break;
    }
    if (!eof() && at(p) == ':') {
      ++p;
      if (eof()) return url_error(kFail);
    } else if (!eof()) {
      return url_error(kFail);
    }
    address[piece++] = static_cast<uint16_t>(value);
  }
  if (compress) {
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return url_error(kFail);
  }
  return Ipv6Address{address};
}

std::string serialize_ipv6(const Ipv6Address& address) {
  // The first longest run of two or more zero pieces becomes "::".
  std::optional<size_t> compress;
  size_t best_length = 1;
  for (size_t i = 0; i < 8;) {
    if (address.pieces[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < 8 && address.pieces[j] == 0) ++j;
    if (j - i > best_length) {
      best_length = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out;
  bool ignore_zero = false;
  for (size_t i = 0; i < 8; ++i) {
    if (ignore_zero && address.pieces[i] == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    out += fmt::format("{:x}", address.pieces[i]);
    if (i != 7) out += ':';
  }
  return out;
}

// --- domains ----------------------------------------------------------------

bool has_xn_prefix(std::string_view label) {
  return label.size() >= 4 && base::ascii_iequals(label.substr(0, 4), "xn--");
}

// UTS #46 ToASCII, non-transitional, without STD3 rules or DNS length
// checks. Labels that are ASCII and not "xn--" are only lowercased, as the
// standard allows; the others go through libidn2.
base::Result<std::string> domain_to_ascii(std::string_view domain) {
  std::string out;
  out.reserve(domain.size());
  bool first = true;
  for (const std::string_view label : split_dots(domain)) {
    if (!first) out += '.';
    first = false;
    const bool ascii = std::all_of(label.begin(), label.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii && !has_xn_prefix(label)) {
      for (const char c : label) out += ascii_lower(c);
      continue;
    }
    const std::string input = ascii ? base::ascii_lower(label) : std::string(label);
    char* mapped = nullptr;
    const int rc = idn2_to_ascii_8z(input.c_str(), &mapped, IDN2_NONTRANSITIONAL);
    if (rc != IDN2_OK) {
      idn2_free(mapped);
      return url_error(UrlParseError::kIdnaError);
    }
    out += mapped;
    idn2_free(mapped);
  }
  return out;
}

base::Result<Host> parse_opaque_host(std::string_view input) {
  for (const char c : input) {
    if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) {
      return url_error(UrlParseError::kInvalidDomainCharacter);
    }
  }
  if (input.empty()) return EmptyHost{};
  return OpaqueHost{percent_encode(input, c0_control_set())};
}

// --- the parser -------------------------------------------------------------

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return is_windows_drive_letter(s) && s[1] == ':';
}
bool is_single_dot(std::string_view s) { return s == "." || base::ascii_iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || base::ascii_iequals(s, ".%2e") || base::ascii_iequals(s, "%2e.") ||
         base::ascii_iequals(s, "%2e%2e");
}

}  // namespace

std::string_view message(UrlParseError error) {
  switch (error) {
    case UrlParseError::kEmptyHost: return "empty host";
    case UrlParseError::kIdnaError: return "invalid international domain name";
    case UrlParseError::kInvalidPort: return "invalid port number";
    case UrlParseError::kInvalidIpv4Address: return "invalid IPv4 address";
    case UrlParseError::kInvalidIpv6Address: return "invalid IPv6 address";
    case UrlParseError::kInvalidDomainCharacter: return "invalid domain character";
    case UrlParseError::kRelativeUrlWithoutBase: return "relative URL without a base";
    case UrlParseError::kOverflow: return "URLs more than 4 GB are not supported";
  }
  return "invalid URL";
}

// A code point that may follow a scheme's first letter.
bool is_scheme_code_point(char c) {
  return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::string serialize_host(const Host& host) {
  struct Visitor {
    std::string operator()(const DomainHost& h) const { return h.name; }
    std::string operator()(const OpaqueHost& h) const { return h.text; }
    std::string operator()(const EmptyHost&) const { return ""; }
    std::string operator()(const Ipv4Address& a) const {
      return fmt::format("{}.{}.{}.{}", a.value >> 24, (a.value >> 16) & 0xFF, (a.value >> 8) & 0xFF, a.value & 0xFF);
    }
    std::string operator()(const Ipv6Address& a) const { return "[" + serialize_ipv6(a) + "]"; }
  };
  return std::visit(Visitor{}, host);
}

base::Result<Host> parse_host(std::string_view input, bool opaque) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']') || input.size() < 2) return url_error(UrlParseError::kInvalidIpv6Address);
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(std::move(address).error());
    return *address;
  }
  if (opaque) return parse_opaque_host(input);
  const std::string domain = percent_decode(input);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::unexpected(std::move(ascii).error());
  if (ascii->empty()) return url_error(UrlParseError::kEmptyHost);
  for (const char c : *ascii) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
      return url_error(UrlParseError::kInvalidDomainCharacter);
    }
  }
  if (ends_in_a_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address) return std::unexpected(std::move(address).error());
    return *address;
  }
  return DomainHost{std::move(*ascii)};
}

class UrlParser {
 public:
  static base::Result<Url> run(std::string_view raw);
};

base::Result<Url> UrlParser::run(std::string_view raw) {
  if (raw.size() > std::numeric_limits<uint32_t>::max()) return url_error(UrlParseError::kOverflow);
  // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  input.reserve(raw.size());
  for (const char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }

  enum class State {
    kSchemeStart, kScheme, kNoScheme, kSpecialAuthoritySlashes, kSpecialAuthorityIgnoreSlashes,
    kPathOrAuthority, kAuthority, kHost, kPort, kFile, kFileSlash, kFileHost, kPathStart, kPath,
    kOpaquePath, kQuery, kFragment,
  };
  Url url;
  State state = State::kSchemeStart;
  std::string buffer;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  bool special = false;
  const auto n = static_cast<int64_t>(input.size());
  auto remaining_starts_with = [&](int64_t p, char c) { return p + 1 < n && input[p + 1] == c; };

  for (int64_t p = 0;; ++p) {
    const bool eof = p >= n;
    const char c = eof ? '\0' : input[p];
    // End of a host or port: EOF, "/", "?", "#", and "\" in special schemes.
    const bool host_end = eof || c == '/' || c == '?' || c == '#' || (special && c == '\\');
    switch (state) {
      case State::kSchemeStart:
        if (!eof && is_ascii_alpha(c)) {
          buffer += ascii_lower(c);
          state = State::kScheme;
        } else {
          state = State::kNoScheme;
          --p;
        }
        break;
      case State::kScheme:
        if (!eof && is_scheme_code_point(c)) {
          buffer += ascii_lower(c);
        } else if (!eof && c == ':') {
          url.scheme_ = std::move(buffer);
          buffer.clear();
          special = is_special_scheme(url.scheme_);
          if (url.scheme_ == "file") {
            state = State::kFile;
          } else if (special) {
            state = State::kSpecialAuthoritySlashes;
          } else if (remaining_starts_with(p, '/')) {
            state = State::kPathOrAuthority;
            ++p;
          } else {
            url.opaque_path_ = "";
            state = State::kOpaquePath;
          }
        } else {
          buffer.clear();
          state = State::kNoScheme;
          p = -1;
        }
        break;
      case State::kNoScheme:
        // Only absolute URLs are parsed: there is never a base.
        return url_error(UrlParseError::kRelativeUrlWithoutBase);
      case State::kSpecialAuthoritySlashes:
        state = State::kSpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining_starts_with(p, '/')) {
          ++p;
        } else {
          --p;
        }
        break;
      case State::kSpecialAuthorityIgnoreSlashes:
        if (eof || (c != '/' && c != '\\')) {
          state = State::kAuthority;
          --p;
        }
        break;
      case State::kPathOrAuthority:
        if (!eof && c == '/') {
          state = State::kAuthority;
        } else {
          state = State::kPath;
          --p;
        }
        break;
      case State::kAuthority:
        if (!eof && c == '@') {
          if (at_sign_seen) buffer = "%40" + buffer;
          at_sign_seen = true;
          for (const char b : buffer) {
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode_into(password_token_seen ? url.password_ : url.username_, std::string_view(&b, 1),
                                userinfo_set());
          }
          buffer.clear();
        } else if (host_end) {
          if (at_sign_seen && buffer.empty()) return url_error(UrlParseError::kEmptyHost);
          p -= static_cast<int64_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::kHost;
        } else {
          buffer += c;
        }
        break;
      case State::kHost:
        if (!eof && c == ':' && !inside_brackets) {
          if (buffer.empty()) return url_error(UrlParseError::kEmptyHost);
          auto host = parse_host(buffer, !special);
          if (!host) return std::unexpected(std::move(host).error());
          url.host_ = std::move(*host);
          buffer.clear();
          state = State::kPort;
        } else if (host_end) {
          --p;
          if (special && buffer.empty()) return url_error(UrlParseError::kEmptyHost);
          auto host = parse_host(buffer, !special);
          if (!host) return std::unexpected(std::move(host).error());
          url.host_ = std::move(*host);
          buffer.clear();
          state = State::kPathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += c;
        }
        break;
      case State::kPort:
        if (!eof && is_ascii_digit(c)) {
          buffer += c;
        } else if (host_end) {
          if (!buffer.empty()) {
            uint32_t port = 0;
            for (const char d : buffer) {
              port = port * 10 + static_cast<uint32_t>(d - '0');
              if (port > 65535) return url_error(UrlParseError::kInvalidPort);
            }
            url.port_ = default_port(url.scheme_) == port ? std::nullopt
                                                           : std::optional<uint16_t>(static_cast<uint16_t>(port));
            buffer.clear();
          }
          state = State::kPathStart;
          --p;
        } else {
          return url_error(UrlParseError::kInvalidPort);
        }
        break;
      case State::kFile:
        url.host_ = EmptyHost{};
        if (!eof && (c == '/' || c == '\\')) {
          state = State::kFileSlash;
        } else {
          state = State::kPath;
          --p;
        }
        break;
      case State::kFileSlash:
        if (!eof && (c == '/' || c == '\\')) {
          state = State::kFileHost;
        } else {
          state = State::kPath;
          --p;
        }
        break;
      case State::kFileHost:
        if (eof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            // The drive letter stays in the buffer and becomes the first path segment.
            state = State::kPath;
          } else if (buffer.empty()) {
            url.host_ = EmptyHost{};
            state = State::kPathStart;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return std::unexpected(std::move(host).error());
            if (const auto* domain = std::get_if<DomainHost>(&*host); domain && domain->name == "localhost") {
              host = EmptyHost{};
            }
            url.host_ = std::move(*host);
            buffer.clear();
            state = State::kPathStart;
          }
        } else {
          buffer += c;
        }
        break;
      case State::kPathStart:
        if (special) {
          state = State::kPath;
          if (eof || (c != '/' && c != '\\')) --p;
        } else if (!eof && c == '?') {
          url.query_ = "";
          state = State::kQuery;
        } else if (!eof && c == '#') {
          url.fragment_ = "";
          state = State::kFragment;
        } else if (!eof) {
          state = State::kPath;
          if (c != '/') --p;
        }
        break;
      case State::kPath:
        if (eof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
          const bool slash = !eof && (c == '/' || (special && c == '\\'));
          auto& segments = url.path_segments_;
          if (is_double_dot(buffer)) {
            const bool keeps_drive = url.scheme_ == "file" && segments.size() == 1 &&
                                     is_normalized_windows_drive_letter(segments[0]);
            if (!segments.empty() && !keeps_drive) segments.pop_back();
            if (!slash) segments.emplace_back();
          } else if (is_single_dot(buffer)) {
            if (!slash) segments.emplace_back();
          } else {
            if (url.scheme_ == "file" && segments.empty() && is_windows_drive_letter(buffer)) {
              buffer[1] = ':';
              url.host_ = EmptyHost{};
            }
            segments.push_back(std::move(buffer));
          }
          buffer.clear();
          if (!eof && c == '?') {
            url.query_ = "";
            state = State::kQuery;
          } else if (!eof && c == '#') {
            url.fragment_ = "";
            state = State::kFragment;
          }
        } else {
          percent_encode_into(buffer, std::string_view(&input[p], 1), path_set());
        }
        break;
      case State::kOpaquePath:
        if (!eof && c == '?') {
          url.query_ = "";
          state = State::kQuery;
        } else if (!eof && c == '#') {
          url.fragment_ = "";
          state = State::kFragment;
        } else if (!eof) {
          percent_encode_into(*url.opaque_path_, std::string_view(&input[p], 1), c0_control_set());
        }
        break;
      case State::kQuery:
        if (eof || c == '#') {
          percent_encode_into(*url.query_, buffer, special ? special_query_set() : query_set());
          buffer.clear();
          if (!eof) {
            url.fragment_ = "";
            state = State::kFragment;
          }
        } else {
          buffer += c;
        }
        break;
      case State::kFragment:
        if (!eof) percent_encode_into(*url.fragment_, std::string_view(&input[p], 1), fragment_set());
        break;
    }
    if (p >= n) break;
  }
  return url;
}

base::Result<Url> Url::parse(std::string_view input) { return UrlParser::run(input); }

std::optional<std::string> Url::host_str() const {
  if (!host_) return std::nullopt;
  return serialize_host(*host_);
}

std::string Url::path() const {
  if (opaque_path_) return *opaque_path_;
  std::string out;
  for (const std::string& segment : path_segments_) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += '@';
    }
    out += serialize_host(*host_);
    if (port_) out += fmt::format(":{}", *port_);
  } else if (!opaque_path_ && path_segments_.size() > 1 && path_segments_[0].empty()) {
    out += "/.";
  }
  out += path();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

std::string redact_user_info(std::string_view url) {
  // The authority follows "scheme:" and its slashes (a backslash counts as
  // one, as it does for the special schemes) and ends at the path, query or
  // fragment.
  size_t start = 0;
  const size_t colon = url.find(':');
  if (colon != std::string_view::npos && colon > 0 && is_ascii_alpha(url[0]) &&
      std::ranges::all_of(url.substr(1, colon - 1), is_scheme_code_point)) {
    start = url.find_first_not_of("/\\", colon + 1);
    if (start == std::string_view::npos) return std::string(url);
  }
  const std::string_view authority = url.substr(start, url.find_first_of("/\\?#", start) - start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + "***" + std::string(url.substr(start + at));
}

}  // namespace net
