/*
 * Runs a shell command on the host over a loopback TCP connection, one connection per command.
 * HostRun sends the key, the folder and the command as length-prefixed fields, in that order, then
 * reads until the other side closes; the reply is a 4-byte status followed by the output.
 */
#include "HostRunWin.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace testsupport {

namespace {

bool SendAll(SOCKET S, const char* Data, size_t Size) {
  while (Size > 0) {
    // send may accept only part of the data, so the loop continues from where it stopped.
    const int n = send(S, Data, static_cast<int>(Size), 0);
    if (n <= 0) return false;
    Data += n;
    Size -= static_cast<size_t>(n);
  }
  return true;
}

bool SendField(SOCKET S, const std::string& Field) {
  const uint32_t n = static_cast<uint32_t>(Field.size());
  // Lowest byte first: a length of 300 goes out as 2C 01 00 00.
  const char len[4] = {char(n), char(n >> 8), char(n >> 16), char(n >> 24)};
  return SendAll(S, len, 4) && SendAll(S, Field.data(), Field.size());
}

}  // namespace

ToolResult HostRun(const std::string& Command, const std::string& Cwd) {
  ToolResult res;
  const char* port = std::getenv("RUZUDOZI_HOST_RUN");
  const char* key = std::getenv("RUZUDOZI_HOST_RUN_KEY");
  if (!port || !*port || !key) {
    res.Output = "no host to run the command (start the program through host-run): " + Command;
    return res;
  }
  // Winsock is started once per process, by the first call that gets here; later calls reuse the
  // result.
  static const bool started = [] {
    WSADATA wsa;
    return WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
  }();
  if (!started) return res;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return res;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(std::atoi(port)));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || !SendField(s, key) ||
      !SendField(s, Cwd) || !SendField(s, Command)) {
    closesocket(s);
    res.Output = "the host did not take the command: " + Command;
    return res;
  }
  std::string reply;
  char buf[65536];
  int n;
  while ((n = recv(s, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
  closesocket(s);
  // Too short to hold a status, so Status stays -1.
  if (reply.size() < 4) return res;
  int32_t status;
  std::memcpy(&status, reply.data(), 4);
  res.Status = status;
  res.Output = reply.substr(4);
  return res;
}

}  // namespace testsupport
