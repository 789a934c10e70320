// Serial terminal library: USART0 on PA0 (TX) and PA1 (RX), 115 200 8N1.
//
// Two device operations (serial.cpp) and text and numbers built on them
// (text.cpp).  Nothing here keeps state, reports errors or times out: input
// that does not fit the expected form is skipped, and every wait is a poll.
//
// Line ends: output always sends CR LF; on input either CR or LF ends a line
// and is neither stored nor echoed.
#pragma once

#include <cstdint>

extern "C" {

// Clocks, pins and USART0 on; call once before anything else here.
void Terminal_setup();

// Hands the low eight bits of ch to the transmitter once it can take a byte.
void WriteChar(std::uint32_t ch);

// Waits for the next received byte (0..255) and returns it.  Every byte but CR
// and LF is echoed at once, without waiting for the transmitter: a byte typed
// while the transmit buffer is full loses its echo.
std::uint32_t ReadChar();

void NewLine();                          // CR LF
void WriteString(const char* s);         // up to, not including, the NUL
void WriteDec(std::uint32_t value);      // decimal, no sign, no padding
void WriteInt(std::int32_t value);       // "-" when negative, then decimal
void WriteHex(std::uint32_t value);      // always eight digits, 0-9 A-F

// Reads a line into buf, which must hold capacity + 1 bytes, and ends it with
// a NUL.  Stops at CR or LF (not stored), or as soon as capacity bytes are
// stored, without waiting for the line end; either way sends CR LF.
// A capacity of 0 reads nothing: it sends CR LF and stores only buf[0] = NUL.
void ReadString(char* buf, std::uint32_t capacity);

// Decimal number up to CR or LF, then CR LF.  A "-" anywhere makes the result
// negative; other non-digits are skipped.  A digit that would take the value
// past 2147483647 is dropped, so the result is always in -2147483647..2147483647.
std::int32_t ReadInt();

// Hexadecimal (0-9, A-F, a-f) up to CR or LF, then CR LF; other bytes are
// skipped.  After the eighth digit everything up to the next CR is discarded
// (LF does not end that wait).
std::uint32_t ReadHex();

}  // extern "C"
