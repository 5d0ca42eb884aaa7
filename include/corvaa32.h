/*
 * corvaa32.h - the CorvaA32 driver for parallel-port CCD cameras and the
 * telescope-control accessory.
 *
 * Every command entry point takes a command number (only the low 16 bits
 * count), a pointer to the command's parameter record and a pointer to its
 * result record, and returns a result code (0 for success). All records are
 * packed little-endian structures; their sizes are checked below.
 *
 * Usable from C and C++.
 */
#ifndef CORVAA32_H
#define CORVAA32_H

#include <stdint.h>

/* Calling conventions: Windows API (callee pops) and C (caller pops) on the
 * 32-bit Windows DLL; empty everywhere else. */
#if defined(_WIN32) && !defined(_WIN64)
#define CORVA_WINAPI __stdcall
#define CORVA_CDECL __cdecl
#else
#define CORVA_WINAPI
#define CORVA_CDECL
#endif

#if defined(_WIN32)
#if defined(CORVAA32_BUILDING)
#define CORVA_EXPORT
#else
#define CORVA_EXPORT __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define CORVA_EXPORT __attribute__((visibility("default")))
#else
#define CORVA_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Entry points (export ordinals 1 to 9) ------------------------------ */

/* 1: always 100; needs no camera. */
CORVA_EXPORT int16_t CORVA_WINAPI NRDuzUruGetDllVersion(void);
/* 2: DuzUruCommand, nonzero results plus 1000. */
CORVA_EXPORT int32_t CORVA_WINAPI NRDuzUruCommand(int32_t command, void* parameters, void* results);
/* 3: OrxDrvCommand, nonzero results plus 1000. */
CORVA_EXPORT int32_t CORVA_WINAPI NROrxDrvCommand(int32_t command, void* parameters, void* results);
/* 4: as 2, serialised between processes by the named mutex; only the low
 * 16 bits of the result are defined. */
CORVA_EXPORT int16_t CORVA_WINAPI NRMutexedDuzUruCommand(int32_t command, void* parameters,
                                                         void* results);
/* 5: as 3, serialised between processes. */
CORVA_EXPORT int16_t CORVA_WINAPI NRMutexedOrxDrvCommand(int32_t command, void* parameters,
                                                         void* results);
/* 6: waits for the named mutex; 0 when the wait timed out, else 1 (the caller
 * then owns the mutex and releases it once per successful call). */
CORVA_EXPORT int32_t CORVA_WINAPI NRDuzUruEnterMutex(uint32_t milliseconds);
/* 7: releases the named mutex once; nonzero on success. */
CORVA_EXPORT int32_t CORVA_WINAPI NRDuzUruReleaseMutex(void);
/* 8: the camera command entry point. */
CORVA_EXPORT int16_t CORVA_CDECL DuzUruCommand(int32_t command, void* parameters, void* results);
/* 9: the telescope-accessory command entry point. */
CORVA_EXPORT int16_t CORVA_CDECL OrxDrvCommand(int32_t command, void* parameters, void* results);

#define CORVA_INFINITE 0xFFFFFFFFu
#define CORVA_NR_OFFSET 1000

/* ---- Result codes ------------------------------------------------------- */

enum CorvaResult {
  ResOk = 0,
  ResNoCamera = 1,
  ResExposing = 2,
  ResBadCommand = 4,
  ResBadParameter = 6,
  ResTxTimeout = 7,
  ResRxTimeout = 8,
  ResNak = 9,
  ResCan = 10,
  ResBadReply = 11,
  ResBadLength = 12,
  ResAdTimeout = 13,
  ResChecksum = 15,
  ResEepromInvalid = 16,
  ResFirmwareState = 17,
  ResUnsupportedCamera = 18,
  ResBusy = 22,
  ResNoScope = 23,
  ResAuxMismatch = 24
};

/* ---- Camera kinds ------------------------------------------------------- */

enum CorvaCameraKind {
  KindCorvaA = 4, /* dual CCD: imaging 765 x 510, tracking 190 x 162 */
  KindCorvaB = 5, /* dual CCD: imaging 1530 x 1020, tracking 190 x 162 */
  KindLumio = 6,  /* single CCD, 320 x 240 */
  KindCorvaP = 8  /* single CCD, 640 x 480, 12-bit converter */
};

/* ---- Camera commands (DuzUruCommand) ------------------------------------ */

enum CorvaCameraCommand {
  CmdStartExposure = 1,    /* StartParams */
  CmdEndExposure = 2,      /* EndParams */
  CmdReadoutLine = 3,      /* ReadoutParams; results: pixelLength uint16_t values */
  CmdDumpLines = 4,        /* DumpParams */
  CmdSetCooling = 5,       /* CoolingParams */
  CmdCoolingStatus = 6,    /* results: CoolingStatus */
  CmdActivateRelays = 7,   /* RelayParams (scaled in place above 255) */
  CmdPulses = 8,           /* PulseParams (pulseWidth corrected in place) */
  CmdLink = 9,             /* LinkParams; results: LinkResult or null */
  CmdDriverInfo = 10,      /* DriverInfoParams; results: DriverInfo */
  CmdCcdInfo = 11,         /* CcdInfoParams; results: CcdInfo, EepromInfo or StatusCodes */
  CmdQueryStatus = 12,     /* QueryParams; results: QueryResult */
  CmdControlOutputs = 13,  /* OutputsParams */
  CmdReadoutSubtract = 14, /* ReadoutParams; results: subtrahends in, pixels out */
  CmdIdle = 15,
  CmdReadOffset = 16, /* ReadOffsetParams; results: ReadOffsetResult */
  CmdAccept17 = 17,
  CmdAccept18 = 18,
  CmdAuxSend = 19,        /* AuxSendParams; results: AuxCountResult */
  CmdAuxStatus = 20,      /* results: AuxStatusResult */
  CmdAuxPosition = 21,    /* AuxPositionParams */
  CmdAuxMode = 22,        /* AuxModeParams */
  CmdPortWriteBytes = 23, /* PortWriteBytesParams */
  CmdPortWriteByte = 24,  /* PortWriteByteParams */
  CmdPortReadBits = 25,   /* PortReadBitsParams; results: PortReadBitsResult */
  CmdPortShiftOut = 26,   /* PortShiftOutParams */
  CmdPortReadWord = 27    /* PortReadWordParams; results: PortReadWordResult */
};

/* ---- Telescope commands (OrxDrvCommand) --------------------------------- */
/* 1 to 38 and 48 to 56 go to the accessory as one packet exchange; their
 * payload is the first bytes of the parameter record, and a reply's data is
 * stored from the first byte of the result record. Commands 21, 24, 48 and 64
 * accept a reply of any length: their result record must have room for
 * 65535 bytes. */

enum CorvaScopeCommand {
  ScopeCmdBytes = 17,   /* ScopeBytesParams */
  ScopeCmdPrefix4 = 23, /* ScopePrefix4Params */
  ScopeCmdProbe = 25,   /* reply: 2 bytes */
  ScopeCmdPrefix2 = 49, /* ScopePrefix2Params */
  ScopeCmdRaw = 64,     /* ScopeRawParams */
  ScopeCmdAccept80 = 80,
  ScopeCmdAccept81 = 81,
  ScopeCmdDriverInfo = 82, /* DriverInfoParams; results: DriverInfo */
  ScopeCmdLink = 83,       /* LinkParams; results: ScopeLinkResult or null */
  ScopeCmdReset = 84
};

/* ---- Records ------------------------------------------------------------ */

#pragma pack(push, 1)

/* CmdLink and ScopeCmdLink. selector 0: portBase; 1: 0x3BC; 2: 0x378; 3: 0x278. */
typedef struct LinkParams {
  uint16_t selector;
  uint16_t portBase;
} LinkParams;

typedef struct LinkResult {
  uint16_t cameraKind;
} LinkResult;

/* CmdDriverInfo and ScopeCmdDriverInfo: only request 0 is accepted. */
typedef struct DriverInfoParams {
  int16_t request;
} DriverInfoParams;

typedef struct DriverInfo {
  uint16_t version; /* 0x0256: 2.56, one decimal digit per nibble */
  char name[64];    /* "DuzUru Ver 2.56WNT" */
  uint16_t finalWord;
} DriverInfo;

/* CmdCcdInfo. request 0: imaging CCD; 1: tracking CCD; 2: EEPROM extras
 * (dual-CCD kinds); 3: status codes (single-CCD kinds). */
typedef struct CcdInfoParams {
  int16_t request;
} CcdInfoParams;

/* Gains and pixel sizes hold four decimal digits, one per nibble, two after
 * the decimal point: 0x0900 is 9.00 micrometres. */
typedef struct ReadoutModeRow {
  uint16_t mode;
  int16_t width;
  int16_t height; /* 0 where the caller chooses the vertical binning */
  uint16_t gain;
  uint32_t pixelWidth;
  uint32_t pixelHeight;
} ReadoutModeRow;

typedef struct CcdInfo {
  uint16_t firmwareVersion;
  uint16_t cameraKind;
  char name[64];
  uint16_t modeCount;
  ReadoutModeRow modes[20];
} CcdInfo;

typedef struct EepromInfo {
  uint16_t eepromByte5;
  uint16_t eepromWords[4];
  uint16_t eepromByte4;
  char serialText[11];
} EepromInfo;

typedef struct StatusCodes {
  uint16_t sensorCode;
  uint16_t modeCode;
} StatusCodes;

/* CmdStartExposure. exposureTime bits 0-23: time in hundredths of a second;
 * bit 30: a flag for the dual-CCD cameras; bit 31: defer the start until the
 * camera's hold flag clears (dual-CCD cameras). */
typedef struct StartParams {
  uint16_t ccd;
  uint32_t exposureTime;
  uint16_t optionCode;
  uint16_t shutterCode;
} StartParams;

/* CmdEndExposure: bits 0-14 the CCD index; bit 15 skips the settling delay. */
typedef struct EndParams {
  uint16_t endWord;
} EndParams;

/* CmdQueryStatus */
typedef struct QueryParams {
  int16_t command;
} QueryParams;

typedef struct QueryResult {
  uint16_t status;
} QueryResult;

/* CmdReadoutLine and CmdReadoutSubtract. modeWord low byte: readout mode
 * 0 to 8; high byte: rows per line for modes 3 to 5. */
typedef struct ReadoutParams {
  uint16_t ccd;
  uint16_t modeWord;
  int16_t pixelStart;
  int16_t pixelLength;
} ReadoutParams;

/* CmdDumpLines */
typedef struct DumpParams {
  uint16_t ccd;
  uint16_t modeWord;
  int16_t lineCount;
} DumpParams;

/* CmdSetCooling. coolingMode 0, 1 or 2; setpoint in the 12-bit units of the
 * temperature readings. */
typedef struct CoolingParams {
  uint16_t coolingMode;
  uint16_t setpoint;
} CoolingParams;

/* CmdCoolingStatus */
typedef struct CoolingStatus {
  uint16_t regulating;
  uint16_t setpoint;
  uint16_t power;
  uint16_t readingA;
  uint16_t readingB;
} CoolingStatus;

/* CmdActivateRelays */
typedef struct RelayParams {
  uint16_t relayTimes[4];
} RelayParams;

/* CmdPulses */
typedef struct PulseParams {
  uint16_t pulseCount;
  uint16_t pulseWidth;
  uint16_t pulsePeriod;
} PulseParams;

/* CmdControlOutputs */
typedef struct OutputsParams {
  uint16_t fan;
  uint16_t shutter;
  uint16_t led;
} OutputsParams;

/* CmdReadOffset */
typedef struct ReadOffsetParams {
  uint16_t ccd;
} ReadOffsetParams;

typedef struct ReadOffsetResult {
  uint16_t offsetAverage;
} ReadOffsetResult;

/* CmdAuxSend: auxCount (at most 255), then auxCount bytes; a caller's record
 * needs room for the bytes it counts only. */
typedef struct AuxSendParams {
  uint16_t auxCount;
  uint8_t bytes[255];
} AuxSendParams;

typedef struct AuxCountResult {
  uint16_t count;
} AuxCountResult;

/* CmdAuxStatus */
typedef struct AuxStatusResult {
  uint16_t holdFlag;
} AuxStatusResult;

/* CmdAuxPosition */
typedef struct AuxPositionParams {
  uint16_t axisA;
  uint16_t axisB;
} AuxPositionParams;

/* CmdAuxMode: 0 to 3 */
typedef struct AuxModeParams {
  uint16_t auxMode;
} AuxModeParams;

/* Raw port utilities: port is the base of a parallel port (data register at
 * port, status at port + 1, control at port + 2). Pointers are native. */
typedef struct PortWriteBytesParams {
  uint16_t port;
  int16_t count;
  const uint8_t* data;
} PortWriteBytesParams;

typedef struct PortWriteByteParams {
  uint16_t port;
  uint16_t value;
} PortWriteByteParams;

typedef struct PortReadBitsParams {
  uint16_t port;
  uint16_t select;
} PortReadBitsParams;

typedef struct PortReadBitsResult {
  uint16_t untouched; /* left as it was */
  uint16_t statusBits;
} PortReadBitsResult;

typedef struct PortShiftOutParams {
  uint16_t port;
  uint16_t serialWord;
} PortShiftOutParams;

typedef struct PortReadWordParams {
  uint16_t port;
} PortReadWordParams;

typedef struct PortReadWordResult {
  uint16_t untouched; /* left as it was */
  uint16_t nibbleWord;
} PortReadWordResult;

/* Telescope link result: 7 on success. */
typedef struct ScopeLinkResult {
  uint16_t linked;
} ScopeLinkResult;

/* Telescope command 17: count bytes at data. */
typedef struct ScopeBytesParams {
  const uint8_t* data;
  uint16_t count;
} ScopeBytesParams;

/* Telescope command 23: four prefix bytes, then count bytes at data. */
typedef struct ScopePrefix4Params {
  uint8_t prefix[4];
  const uint8_t* data;
  uint16_t count;
} ScopePrefix4Params;

/* Telescope command 49: two prefix bytes, then count bytes at data. */
typedef struct ScopePrefix2Params {
  uint8_t prefix[2];
  const uint8_t* data;
  uint16_t count;
} ScopePrefix2Params;

/* Telescope command 64: a packet with the caller's own start and command
 * bytes; length data bytes follow inline (at most 1018, the packet buffer's
 * room). A caller's record needs room for the bytes it counts only. */
typedef struct ScopeRawParams {
  uint8_t startByte;
  uint8_t commandByte;
  uint16_t length;
  uint8_t data[1018];
} ScopeRawParams;

#pragma pack(pop)

#ifdef __cplusplus
}
#endif

/* ---- Size checks -------------------------------------------------------- */

#ifdef __cplusplus
#define CORVA_SIZE_CHECK(type, size) static_assert(sizeof(type) == (size), #type " size")
#else
#define CORVA_SIZE_CHECK(type, size) _Static_assert(sizeof(type) == (size), #type " size")
#endif

CORVA_SIZE_CHECK(LinkParams, 4);
CORVA_SIZE_CHECK(LinkResult, 2);
CORVA_SIZE_CHECK(DriverInfoParams, 2);
CORVA_SIZE_CHECK(DriverInfo, 68);
CORVA_SIZE_CHECK(CcdInfoParams, 2);
CORVA_SIZE_CHECK(ReadoutModeRow, 16);
CORVA_SIZE_CHECK(CcdInfo, 390);
CORVA_SIZE_CHECK(EepromInfo, 23);
CORVA_SIZE_CHECK(StatusCodes, 4);
CORVA_SIZE_CHECK(StartParams, 10);
CORVA_SIZE_CHECK(EndParams, 2);
CORVA_SIZE_CHECK(QueryParams, 2);
CORVA_SIZE_CHECK(QueryResult, 2);
CORVA_SIZE_CHECK(ReadoutParams, 8);
CORVA_SIZE_CHECK(DumpParams, 6);
CORVA_SIZE_CHECK(CoolingParams, 4);
CORVA_SIZE_CHECK(CoolingStatus, 10);
CORVA_SIZE_CHECK(RelayParams, 8);
CORVA_SIZE_CHECK(PulseParams, 6);
CORVA_SIZE_CHECK(OutputsParams, 6);
CORVA_SIZE_CHECK(ReadOffsetParams, 2);
CORVA_SIZE_CHECK(ReadOffsetResult, 2);
CORVA_SIZE_CHECK(AuxSendParams, 257);
CORVA_SIZE_CHECK(AuxCountResult, 2);
CORVA_SIZE_CHECK(AuxStatusResult, 2);
CORVA_SIZE_CHECK(AuxPositionParams, 4);
CORVA_SIZE_CHECK(AuxModeParams, 2);
CORVA_SIZE_CHECK(PortWriteBytesParams, 4 + sizeof(void*));
CORVA_SIZE_CHECK(PortWriteByteParams, 4);
CORVA_SIZE_CHECK(PortReadBitsParams, 4);
CORVA_SIZE_CHECK(PortReadBitsResult, 4);
CORVA_SIZE_CHECK(PortShiftOutParams, 4);
CORVA_SIZE_CHECK(PortReadWordParams, 2);
CORVA_SIZE_CHECK(PortReadWordResult, 4);
CORVA_SIZE_CHECK(ScopeLinkResult, 2);
CORVA_SIZE_CHECK(ScopeBytesParams, sizeof(void*) + 2);
CORVA_SIZE_CHECK(ScopePrefix4Params, 4 + sizeof(void*) + 2);
CORVA_SIZE_CHECK(ScopePrefix2Params, 2 + sizeof(void*) + 2);
CORVA_SIZE_CHECK(ScopeRawParams, 1022);

#undef CORVA_SIZE_CHECK

#endif /* CORVAA32_H */
