#include "station/access.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string Trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

// Splits "host:port" / "[v6]:port"; the port must be 0..65535.
bool SplitHostPort(const std::string& text, std::string* host, int* port) {
  size_t colon;
  if (text.starts_with("[")) {
    size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    *host = text.substr(1, close - 1);
    colon = close + 1;
  } else {
    colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    *host = text.substr(0, colon);
    if (host->find(':') != std::string::npos) return false;
  }
  std::string digits = text.substr(colon + 1);
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  *port = atoi(digits.c_str());
  return *port <= 65535;
}

}  // namespace

bool IsLoopback(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

bool ParseListen(const std::string& text, ListenAddress* out) {
  ListenAddress a;
  if (!SplitHostPort(text, &a.host, &a.port) || a.host.empty()) return false;
  if (Lower(a.host) == "localhost") a.host = "127.0.0.1";
  *out = a;
  return true;
}

std::string CookieValue(const std::string& header, const std::string& name) {
  size_t at = 0;
  while (at <= header.size()) {
    size_t end = header.find(';', at);
    std::string part = Trim(header.substr(at, end == std::string::npos ? std::string::npos : end - at));
    size_t eq = part.find('=');
    if (eq != std::string::npos && part.substr(0, eq) == name) return part.substr(eq + 1);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return "";
}

std::string BearerToken(const std::string& authorization) {
  if (authorization.size() <= 7 || strncasecmp(authorization.c_str(), "Bearer ", 7) != 0) return "";
  return Trim(authorization.substr(7));
}

bool IsLoopbackHost(const std::string& hostHeader, int port) {
  std::string host;
  int p = 80;  // a Host without a port names the default one
  bool bare = hostHeader.find(':') == std::string::npos || hostHeader.ends_with("]");
  if (bare) host = hostHeader.starts_with("[") ? hostHeader.substr(1, hostHeader.size() - 2) : hostHeader;
  else if (!SplitHostPort(hostHeader, &host, &p)) return false;
  if (p != port) return false;
  return Lower(host) == "localhost" || IsLoopback(host);
}

bool IsSameOrigin(const std::string& origin, const std::string& secFetchSite, const std::string& host) {
  // https too: the page may be served through a TLS proxy that keeps the Host.
  if (!origin.empty()) return Lower(origin) == "http://" + Lower(host) || Lower(origin) == "https://" + Lower(host);
  if (!secFetchSite.empty()) return secFetchSite == "same-origin" || secFetchSite == "none";
  return true;
}

std::string MediaType(const std::string& contentType) {
  return Lower(Trim(contentType.substr(0, contentType.find(';'))));
}
