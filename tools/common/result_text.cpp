/*
 * Holds the driver's result codes in one constant table and answers name and advice from it. Both
 * public functions go through Find and fall back to a fixed text when the code is absent, so a
 * caller gets printable text for any number. The returned views point at string literals and stay
 * valid for the whole run.
 */
#include "result_text.h"

#include <array>

#include "corvaa32.h"

namespace corva::tools {
namespace {

// One row of the table. The advice starts in lower case because FailureText prints it after a
// colon: "ResBusy (22): another camera command is running in this program: wait for it to finish."
struct ResultText {
  std::int16_t code;
  std::string_view name;
  std::string_view advice;
};

// The array's size is deduced from the rows, so a new code needs just a new row here. Without one,
// it is reported as a code that the driver does not define.
constexpr std::array kResults{
    ResultText{ResOk, "ResOk", "nothing to do."},
    ResultText{ResNoCamera, "ResNoCamera",
               "no camera answered on the port: check that the camera is powered and cabled, "
               "and that the port address is right."},
    ResultText{ResExposing, "ResExposing",
               "the CCD is still exposing: end the exposure before reading it out."},
    ResultText{ResBadCommand, "ResBadCommand",
               "the driver does not know this command: the driver library may be older than "
               "this program."},
    ResultText{ResBadParameter, "ResBadParameter",
               "a value is outside what this camera accepts: check the CCD, readout mode, "
               "binning and subframe against the camera's modes (the CCD information)."},
    ResultText{ResTxTimeout, "ResTxTimeout",
               "the camera did not take data: check the cable and the camera's power, then "
               "try again."},
    ResultText{ResRxTimeout, "ResRxTimeout",
               "the camera did not answer: check the cable and the camera's power, then try "
               "again."},
    ResultText{ResNak, "ResNak",
               "the camera refused the request: try again; if it persists, power-cycle the "
               "camera."},
    ResultText{ResCan, "ResCan", "the camera cancelled the request: try again."},
    ResultText{ResBadReply, "ResBadReply",
               "the camera's reply made no sense: check for another program using the same "
               "port, then try again."},
    ResultText{ResBadLength, "ResBadLength",
               "the camera's reply had the wrong length: the camera's firmware may not match "
               "this driver."},
    ResultText{ResAdTimeout, "ResAdTimeout",
               "the camera's converter stayed busy: check the cable and the camera's power, "
               "then take the image again."},
    ResultText{ResChecksum, "ResChecksum",
               "the camera's EEPROM checksum is wrong: the camera runs on default settings."},
    ResultText{ResEepromInvalid, "ResEepromInvalid",
               "the camera's EEPROM contents are not usable: the camera runs on default "
               "settings."},
    ResultText{ResFirmwareState, "ResFirmwareState",
               "the camera reported an unexpected state after the exposure start: "
               "power-cycle the camera and try again."},
    ResultText{ResUnsupportedCamera, "ResUnsupportedCamera",
               "the camera is of a kind this driver does not support."},
    ResultText{ResBusy, "ResBusy",
               "another camera command is running in this program: wait for it to finish."},
    ResultText{ResNoScope, "ResNoScope", "no telescope accessory is linked."},
    ResultText{ResAuxMismatch, "ResAuxMismatch",
               "the accessory's echo did not match: check the accessory's cable."},
};

// A linear scan in which the first match wins, so a code should have one row. Null means the code
// is not in the table, and both callers test for it.
const ResultText* Find(std::int16_t code) {
  for (const ResultText& r : kResults) {
    if (r.code == code) return &r;
  }
  return nullptr;
}

}  // namespace

std::string_view ResultName(std::int16_t code) {
  const ResultText* r = Find(code);
  return r != nullptr ? r->name : "unknown result code";
}

// The fallback pairs with the one in ResultName, so an absent code reads as unknown in both halves
// of the message.
std::string_view ResultAdvice(std::int16_t code) {
  const ResultText* r = Find(code);
  return r != nullptr ? r->advice
                      : "the driver returned a code it does not define: report this as a bug.";
}

}  // namespace corva::tools
