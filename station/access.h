#pragma once
// Who may use the API: the loopback rule, the token and its session cookie, and the checks that
// keep another web page in the operator's browser from changing anything. Pure functions.
#include <string>

// The parts of --listen HOST:PORT ("127.0.0.1:8080", "[::1]:8080", "localhost:0").
struct ListenAddress {
  std::string host;  // as bound ("127.0.0.1", "::1")
  int port = 0;
};
bool ParseListen(const std::string& text, ListenAddress* out);
// True for 127.0.0.0/8 and ::1.
bool IsLoopback(const std::string& host);

// The value of a cookie in a Cookie header, or empty.
std::string CookieValue(const std::string& header, const std::string& name);

// The token of "Bearer TOKEN", or empty.
std::string BearerToken(const std::string& authorization);

// A Host header that names this station on a loopback address ("127.0.0.1:8080",
// "localhost:8080", "[::1]:8080"). Without a token this is the only Host accepted, so that a page
// whose own name was made to point at 127.0.0.1 (DNS rebinding) cannot reach the API.
bool IsLoopbackHost(const std::string& hostHeader, int port);

// A request that changes something may come from a browser only from the station's own page:
// its Origin, when sent, must be "http://" or "https://" + its Host; without Origin, a Sec-Fetch-Site that
// browsers send must say same-origin (or none: typed by the user). Other clients send neither.
bool IsSameOrigin(const std::string& origin, const std::string& secFetchSite, const std::string& host);

// The media type of a Content-Type header, lower case, without its parameters.
std::string MediaType(const std::string& contentType);
