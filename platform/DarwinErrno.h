// DarwinErrno: the error numbers of the module's native platform.
//
// Everything inside fskit/ and on the wire speaks these numbers. Linux numbers are
// converted only at the edges: the transport converts a failed socket call's errno with
// `fromLinux`, the reference service converts before it answers, and the FUSE host
// converts back with `toLinux` when it replies to the kernel. A number with no
// equivalent becomes EIO.
#pragma once

namespace velmora::darwin {

inline constexpr int kEPERM = 1;
inline constexpr int kENOENT = 2;
inline constexpr int kESRCH = 3;
inline constexpr int kEINTR = 4;
inline constexpr int kEIO = 5;
inline constexpr int kENXIO = 6;
inline constexpr int kE2BIG = 7;
inline constexpr int kENOEXEC = 8;
inline constexpr int kEBADF = 9;
inline constexpr int kECHILD = 10;
inline constexpr int kEDEADLK = 11;
inline constexpr int kENOMEM = 12;
inline constexpr int kEACCES = 13;
inline constexpr int kEFAULT = 14;
inline constexpr int kENOTBLK = 15;
inline constexpr int kEBUSY = 16;
inline constexpr int kEEXIST = 17;
inline constexpr int kEXDEV = 18;
inline constexpr int kENODEV = 19;
inline constexpr int kENOTDIR = 20;
inline constexpr int kEISDIR = 21;
inline constexpr int kEINVAL = 22;
inline constexpr int kENFILE = 23;
inline constexpr int kEMFILE = 24;
inline constexpr int kENOTTY = 25;
inline constexpr int kETXTBSY = 26;
inline constexpr int kEFBIG = 27;
inline constexpr int kENOSPC = 28;
inline constexpr int kESPIPE = 29;
inline constexpr int kEROFS = 30;
inline constexpr int kEMLINK = 31;
inline constexpr int kEPIPE = 32;
inline constexpr int kEDOM = 33;
inline constexpr int kERANGE = 34;
inline constexpr int kEAGAIN = 35;
inline constexpr int kEINPROGRESS = 36;
inline constexpr int kEALREADY = 37;
inline constexpr int kENOTSOCK = 38;
inline constexpr int kEDESTADDRREQ = 39;
inline constexpr int kEMSGSIZE = 40;
inline constexpr int kEPROTOTYPE = 41;
inline constexpr int kENOPROTOOPT = 42;
inline constexpr int kEPROTONOSUPPORT = 43;
inline constexpr int kESOCKTNOSUPPORT = 44;
inline constexpr int kENOTSUP = 45;
inline constexpr int kEPFNOSUPPORT = 46;
inline constexpr int kEAFNOSUPPORT = 47;
inline constexpr int kEADDRINUSE = 48;
inline constexpr int kEADDRNOTAVAIL = 49;
inline constexpr int kENETDOWN = 50;
inline constexpr int kENETUNREACH = 51;
inline constexpr int kENETRESET = 52;
inline constexpr int kECONNABORTED = 53;
inline constexpr int kECONNRESET = 54;
inline constexpr int kENOBUFS = 55;
inline constexpr int kEISCONN = 56;
inline constexpr int kENOTCONN = 57;
inline constexpr int kESHUTDOWN = 58;
inline constexpr int kETOOMANYREFS = 59;
inline constexpr int kETIMEDOUT = 60;
inline constexpr int kECONNREFUSED = 61;
inline constexpr int kELOOP = 62;
inline constexpr int kENAMETOOLONG = 63;
inline constexpr int kEHOSTDOWN = 64;
inline constexpr int kEHOSTUNREACH = 65;
inline constexpr int kENOTEMPTY = 66;
inline constexpr int kEUSERS = 68;
inline constexpr int kEDQUOT = 69;
inline constexpr int kESTALE = 70;
inline constexpr int kEREMOTE = 71;
inline constexpr int kENOLCK = 77;
inline constexpr int kENOSYS = 78;
inline constexpr int kEOVERFLOW = 84;
inline constexpr int kECANCELED = 89;
inline constexpr int kEIDRM = 90;
inline constexpr int kENOMSG = 91;
inline constexpr int kEILSEQ = 92;
inline constexpr int kENOATTR = 93;
inline constexpr int kEBADMSG = 94;
inline constexpr int kEMULTIHOP = 95;
inline constexpr int kENODATA = 96;
inline constexpr int kENOLINK = 97;
inline constexpr int kENOSR = 98;
inline constexpr int kENOSTR = 99;
inline constexpr int kEPROTO = 100;
inline constexpr int kETIME = 101;
inline constexpr int kEOPNOTSUPP = 102;
inline constexpr int kENOTRECOVERABLE = 104;
inline constexpr int kEOWNERDEAD = 105;

// The file-system error domain's code for an invalid directory cookie.
inline constexpr int kFSKitErrorInvalidDirectoryCookie = 4506;

// Linux errno -> native number. 0 stays 0; unknown numbers become EIO. Linux's ENODATA
// (a missing extended attribute) becomes ENOATTR.
int fromLinux(int linuxErrno);

// Native number -> Linux errno, for replies to the Linux kernel. 0 stays 0; unknown
// numbers become EIO. ENOATTR becomes Linux's ENODATA.
int toLinux(int darwinErrno);

}  // namespace velmora::darwin
