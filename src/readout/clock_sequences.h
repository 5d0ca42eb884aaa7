// The bottom layer of the CCD readout engine: the pixel pulses, the busy wait
// and the A/D word read, horizontal clocking of the serial registers, the
// vertical row transfer of the imaging CCD and the line dumps.
//
// The camera's microcontroller does not read the CCDs; the driver clocks them
// itself through latch groups 0x00 (horizontal mode, tracking-CCD phases),
// 0x10 (vertical phases) and 0x30 (bit 3 the pixel pulse, bit 2 held for the
// tracking CCD), waits on the busy line after every pulse and reads the
// converter's word back through the status register. Counts are signed 16-bit;
// a count of 0 or less means none. Every operation that waits returns ResOk or
// ResAdTimeout.
#pragma once

#include <cstdint>

namespace corva {

// Reads of the busy line before a wait gives up: the first and 500 re-reads.
constexpr int kBusyReads = 501;

// Strobes the pixel pulse (control 8, then 0) directly, leaving
// cameraControlShadow alone.
void PixelPulse();
// The same with bit 2 held: control 12, then 4.
void TrackingPixelPulse();
// Waits for the converter's busy line to drop; ResAdTimeout after kBusyReads.
[[nodiscard]] std::int16_t WaitBusyClear();
// The converter's word, four nibbles selected by 0x00, 0x10, 0x20, 0x30.
std::uint16_t ReadAdWord();
// One row of the imaging CCD into its serial register: phases 9, 10, 9, 8 of
// group 0x10, each followed by a settling pause.
void ImagingRowShift();

// Horizontal clocking: n unbinned pixels out of a serial register, n / 10
// bursts of ten, then n % 10 single pulses.
[[nodiscard]] std::int16_t ClockImagingPixels(std::int16_t n, std::int16_t binCode);
[[nodiscard]] std::int16_t ClockTrackingPixels(std::int16_t n);
[[nodiscard]] std::int16_t ClockSinglePixels(std::int16_t n);
// n single pulses.
[[nodiscard]] std::int16_t PulseTrackingPixels(std::int16_t n);
[[nodiscard]] std::int16_t PulseSinglePixels(std::int16_t n);

// Discard whole lines without digitising them.
[[nodiscard]] std::int16_t DumpImagingLines(std::int16_t pixelsPerLine, std::int16_t lines,
                                            std::int16_t shiftsPerLine);
[[nodiscard]] std::int16_t DumpTrackingLines(std::int16_t pixelsPerLine, std::int16_t lines,
                                             std::int16_t shiftsPerLine);
// Also forgets the subtrahends of as many single-CCD lines as it dumps (at
// most the whole line memory), so the next readout repairs nothing on their
// account.
[[nodiscard]] std::int16_t DumpSingleLines(std::int16_t pixelsPerLine, std::int16_t lines,
                                           std::int16_t shiftsPerLine);

}  // namespace corva
