// The camera EEPROM: 32 bytes of identity and calibration, read one byte per
// exchange. A record that cannot be used is replaced by a default one, so a
// camera with a blank or damaged EEPROM still runs as a Corva-A.
#include "camera_link.h"
#include "corvaa32.h"

namespace corva {

namespace {

void PutWord(std::uint8_t* record, int offset, unsigned word) {
  record[offset] = static_cast<std::uint8_t>(word & 0xFF);
  record[offset + 1] = static_cast<std::uint8_t>(word >> 8);
}

unsigned GetWord(const std::uint8_t* record, int offset) {
  return record[offset] + record[offset + 1] * 256u;
}

// Bytes 2 to 23 as a blank EEPROM should have held them; bytes 24 to 31, the
// end of the text field, keep what they hold.
void WriteDefaults(std::uint8_t* record) {
  record[eeprom::kVersion] = 1;
  record[eeprom::kKind] = KindCorvaA;
  record[eeprom::kByte4] = 0;
  record[eeprom::kByte5] = 0;
  PutWord(record, eeprom::kTrackingExtra, 0);
  PutWord(record, eeprom::kTrackingGain, 0x0130);
  PutWord(record, eeprom::kImagingExtra, 0);
  PutWord(record, eeprom::kImagingGain, 0x0230);
  for (int i = 0; i < 4; ++i) {
    PutWord(record, eeprom::kWords + 2 * i, 0);
  }
  record[eeprom::kSerialText] = '-';
  record[eeprom::kSerialText + 1] = 0;
  PutWord(record, eeprom::kChecksum, EepromChecksum(record));
}

}  // namespace

std::uint16_t EepromChecksum(const std::uint8_t* record) {
  unsigned sum = 0;
  for (int i = eeprom::kVersion; i < kEepromSize; ++i) {
    sum += record[i];
  }
  return static_cast<std::uint16_t>(0xFFFF - sum);
}

std::int16_t ReadEeprom(std::int32_t kind, std::uint8_t* record) {
  std::int16_t read = ResOk;
  for (int address = 0; address < kEepromSize && read == ResOk; ++address) {
    EepromAccess access{static_cast<std::uint8_t>(address), 0, 0};
    std::uint8_t byte = 0;
    read = CameraTransaction(PktEepromByte, kind, &access, &byte);
    if (read == ResOk) {
      record[address] = byte;
    }
  }
  if (read != ResOk) {
    WriteDefaults(record);
    return read;
  }
  if (GetWord(record, eeprom::kChecksum) != EepromChecksum(record)) {
    WriteDefaults(record);
    return ResChecksum;
  }
  if (record[eeprom::kVersion] == 0) {
    WriteDefaults(record);
    return ResEepromInvalid;
  }
  if (record[eeprom::kVersion] > 1) {
    // A later format: read as version 1, the stored checksum as it was.
    record[eeprom::kVersion] = 1;
    return ResEepromInvalid;
  }
  return ResOk;
}

}  // namespace corva
