#pragma once
// Waking a receiver out of its firmware into its silent boot ROM (external boot mode):
// find the firmware's baud rate and protocol, turn NMEA into the binary protocol, send the
// internal-boot frames until the line is silent. Returns 1 for success and 0 for failure.
#include <cstddef>
#include <cstdint>

struct SerialState;

enum DetectedProtocol : int32_t { kProtocolUnknown = 0, kProtocolNmea = 1, kProtocolBinary = 2 };
enum DetectOutcome { kDetectFound = 1, kDetectNoneFound = 0, kDetectPortFailure = -1 };

// Baud rates tried by the detection, in this order.
extern const int32_t kDetectBaudRates[6];

// Binary-protocol frames, sent exactly as stored.
extern const uint8_t InternalBootFrame[9];
extern const uint8_t AltInternalBootFrame[10];
extern const uint8_t PreambleFrame[13];

// The NMEA sentence that asks for the binary protocol at 38400 baud, with its checksum,
// CR and LF: 27 bytes (no terminating zero counted).
constexpr size_t kSwitchSentenceLength = 27;
// Writes the sentence into out (at least kSwitchSentenceLength + 1 bytes, zero-terminated).
void BuildSwitchToBinarySentence(char* out);
// Exclusive-or of the characters between "$" and "*" of an NMEA sentence body.
uint8_t NmeaChecksum(const char* body);

// Pure recognisers over a received buffer.
int IsNmeaBuffer(const uint8_t* bytes, size_t count);
int IsBinaryProtocolBuffer(const uint8_t* bytes, size_t count);

void SendPreambleFrame(SerialState& port);
int ForceInternalBoot(SerialState& port);
DetectOutcome DetectBaudRateAndProtocol(SerialState& port, int32_t* baud, int32_t* protocol);
int IsCommSilent(SerialState& port);
