#pragma once
// A pseudo-terminal pair for tests that play the receiver's side of a serial link.
//
//   PtyPeer peer(3);                 // pty + <tempdir>/COM3 -> /dev/pts/N
//   ASSERT_TRUE(peer.ok());
//   peer.UsePortDir();               // VARNFLASH_PORT_DIR=<tempdir>: "COM3" opens the pty
//   ... host code opens "COM3" ...
//   peer.Write("\x06", 1);           // bytes towards the host
//   auto got = peer.ReadExact(2, 500);  // bytes the host sent, within 500 ms
//   peer.HostBaud();                 // rate the host set (TCGETS2 on the master)
//
// The test side works on the master. The helper keeps one slave descriptor open (never read
// from) so that the master never sees a hang-up while the host has the port closed. The
// slave starts raw at 9600 baud, so nothing is echoed before the host configures it.
// All reads and writes are bounded by their time-outs. Not thread-safe: use one peer object
// from one thread at a time (the host under test may run in another thread).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class PtyPeer {
 public:
  explicit PtyPeer(int portNumber = 3);
  ~PtyPeer();
  PtyPeer(const PtyPeer&) = delete;
  PtyPeer& operator=(const PtyPeer&) = delete;

  bool ok() const { return master_ >= 0; }
  const std::string& dir() const { return dir_; }         // temp dir holding the link
  const std::string& portName() const { return port_; }   // "COM<n>"
  const std::string& linkPath() const { return link_; }   // <dir>/COM<n>
  const std::string& slavePath() const { return slave_; } // /dev/pts/N
  int master() const { return master_; }

  // Sets VARNFLASH_PORT_DIR to dir().
  void UsePortDir() const;
  // Closes the receiver's side, as when a USB adapter is pulled out: the host's port hangs up.
  // The peer is no longer ok() and takes no further reads or writes.
  void HangUp();

  // Writes all bytes unless the host stops reading for timeoutMs; returns bytes written.
  size_t Write(const void* data, size_t size, int timeoutMs = 1000);
  size_t Write(const std::vector<uint8_t>& bytes, int timeoutMs = 1000) {
    return Write(bytes.data(), bytes.size(), timeoutMs);
  }
  // Waits up to timeoutMs in total for exactly n bytes; returns what arrived (maybe fewer).
  std::vector<uint8_t> ReadExact(size_t n, int timeoutMs);
  // Everything that arrives until the line has been quiet for quietMs (or maxMs passed).
  std::vector<uint8_t> ReadUntilQuiet(int quietMs, int maxMs = 10000);
  // Discards whatever the host has sent so far.
  void Drain();

  // The host's current output baud rate as the pty reports it (-1 on error).
  int HostBaud() const;
  // Waits until HostBaud() == baud; false after timeoutMs.
  bool WaitHostBaud(int baud, int timeoutMs) const;
  // The raw struct termios2 of the slave, as bytes (empty on error).
  std::vector<uint8_t> RawSettings() const;

 private:
  int master_ = -1;
  int slaveKeep_ = -1;
  std::string dir_, port_, link_, slave_;
};

// Monotonic milliseconds, for tests that time the host.
int64_t PeerNowMs();
// Sleep for ms milliseconds.
void PeerSleepMs(int ms);
