/*
 * Reads the path out of a file URL and checks the rest of the URL as a URL parser would, with that
 * parser's error texts. fileURLPath cuts off the fragment and refuses control characters. It then
 * drops the scheme and the query and splits any "//" authority from the path. The authority goes
 * through checkAuthority (the userinfo, then checkHost for the port and a bracketed zone), and the
 * path is decoded by unescape. unescape is the one decoder every part shares; its Part argument
 * picks which escapes and raw bytes are refused.
 */
#include "internal/views/import/file_url.h"

#include <optional>

#include "base/text.h"

namespace workbench::views::importer {
namespace {

// The parts of a URL whose escapes are read differently.
enum class Part { kPath, kHost, kZone, kUserPassword, kFragment };

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  // Callers check isHex first, so any byte that is not a digit or a lowercase hex letter here is
  // an uppercase hex letter.
  return c - 'A' + 10;
}

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// hostByteNeedsEscape: an ASCII byte a host name may not hold as it is.
bool hostByteNeedsEscape(unsigned char c) {
  if (isAlnum(c)) return false;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
    case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
      return false;
    default:
      return true;
  }
}

base::Error escapeError(std::string_view s) {
  return base::Error("invalid URL escape " + base::text::Quote(s));
}

// unescape: `s` with its percent escapes decoded, checked for `part`.
base::Result<std::string> unescape(std::string_view s, Part part) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // Near the end the error quotes what is left: "a%" at i=1 has 1+2 >= 2, so the text is "%".
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return escapeError(s.substr(i, 3));
      }
      std::string_view esc = s.substr(i, 3);
      auto v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      // A host may escape only bytes outside ASCII (and "%25" for a zone).
      if (part == Part::kHost && unhex(s[i + 1]) < 8 && esc != "%25") return escapeError(esc);
      // A zone may escape "%25", a blank, or an ASCII byte a host could not hold as it is; any
      // other escape is an error.
      if (part == Part::kZone && esc != "%25" && v != ' ' &&
          (v >= 0x80 || hostByteNeedsEscape(v))) {
        return escapeError(esc);
      }
      out += static_cast<char>(v);
      i += 3;
      continue;
    }
    // Raw bytes of 0x80 and above pass, so UTF-8 host names are accepted unescaped.
    if ((part == Part::kHost || part == Part::kZone) && c < 0x80 && hostByteNeedsEscape(c)) {
      return base::Error("invalid character " + base::text::Quote(s.substr(i, 1)) +
                         " in host name");
    }
    out += static_cast<char>(c);
    ++i;
  }
  return out;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<base::Error> checkHost(std::string_view host) {
  auto badPort = [](std::string_view port) {
    return base::Error("invalid port " + base::text::Quote(port) + " after host");
  };
  // rfind takes the last ']', so whatever follows it is the port: "[::1]x" yields the port "x",
  // which fails because it does not start with ':'.
  if (host.starts_with("[")) {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return base::Error("missing ']' in host");
    if (!validOptionalPort(host.substr(close + 1))) return badPort(host.substr(close + 1));
    // With a zone, the host is checked in three pieces: before "%25" as a host, from "%25" up to
    // ']' as the zone, and from ']' to the end as a host again.
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      for (auto [text, part] : {std::pair{host.substr(0, zone), Part::kHost},
                                std::pair{host.substr(zone, close - zone), Part::kZone},
                                std::pair{host.substr(close), Part::kHost}}) {
        if (auto r = unescape(text, part); !r) return r.error();
      }
      return std::nullopt;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return badPort(host.substr(colon));
  }
  if (auto r = unescape(host, Part::kHost); !r) return r.error();
  return std::nullopt;
}

// validUserinfo: only the characters a user name and password may hold
// unescaped (nothing outside ASCII).
bool validUserinfo(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (isAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

std::optional<base::Error> checkAuthority(std::string_view authority) {
  // The last '@' splits the authority, so the userinfo may itself contain '@'.
  size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (auto err = checkHost(host)) return err;
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view userinfo = authority.substr(0, at);
  // '%' is allowed here so that escapes can reach unescape, which then checks each of them.
  if (!validUserinfo(userinfo)) return base::Error("net/url: invalid userinfo");
  size_t colon = userinfo.find(':');
  if (auto r = unescape(userinfo.substr(0, colon), Part::kUserPassword); !r) return r.error();
  if (colon != std::string_view::npos) {
    if (auto r = unescape(userinfo.substr(colon + 1), Part::kUserPassword); !r) return r.error();
  }
  return std::nullopt;
}

base::Error parseError(std::string_view url, const base::Error& cause) {
  return base::Error("parse " + base::text::Quote(url) + ": " + cause.Text());
}

}  // namespace

bool hasFileScheme(std::string_view text) {
  constexpr std::string_view kScheme = "file://";
  if (text.size() < kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  return true;
}

base::Result<std::string> fileURLPath(std::string_view raw) {
  // Everything from '#' on is left out of the control-character check and the parsing; it is only
  // unescaped at the end.
  size_t hash = raw.find('#');
  std::string_view url = raw.substr(0, hash);
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return parseError(url, base::Error("net/url: invalid control character in URL"));
    }
  }
  // Everything after the scheme's colon; the caller saw "file://".
  size_t colon = url.find(':');
  std::string_view rest = colon == std::string_view::npos ? url : url.substr(colon + 1);
  size_t question = rest.find('?');
  rest = rest.substr(0, question);
  std::string_view path;
  if (rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    if (slash != std::string_view::npos) {
      path = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto err = checkAuthority(authority)) return parseError(url, *err);
  } else {
    path = rest;
  }
  base::Result<std::string> decoded = unescape(path, Part::kPath);
  if (!decoded) return parseError(url, decoded.error());
  if (hash != std::string_view::npos) {
    // The fragment is decoded only to check it and the result is dropped; its error quotes the
    // whole raw URL.
    if (auto frag = unescape(raw.substr(hash + 1), Part::kFragment); !frag) {
      return parseError(raw, frag.error());
    }
  }
  return decoded;
}

}  // namespace workbench::views::importer
