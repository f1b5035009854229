// The vocabulary of the extension port, shared by the server and the
// extension host: the subtypes of the extension family (0x1000), the
// transport family (0x1001) and the plugin family (0x1002), the hello
// results, and the field numbers both sides read by name. The family
// numbers themselves are with the others in u_tarvo_const.
//
// S>H: sent by the server to the host; H>S: the reverse. Field numbers are
// wTLD types.
#pragma once

#include <cstdint>

#include "core/u_tarvo_const.h"

namespace korvel {

// ---- Extension family 0x1000 --------------------------------------------------

constexpr uint16_t kExtHello = 0x0001;            // H>S
constexpr uint16_t kExtHelloReply = 0x0002;       // S>H
constexpr uint16_t kExtParams = 0x0003;           // H>S
constexpr uint16_t kExtInstanceOpen = 0x0004;     // S>H
constexpr uint16_t kExtInstanceOpened = 0x0005;   // H>S
constexpr uint16_t kExtInstanceClose = 0x0006;    // S>H
constexpr uint16_t kExtInstanceClosed = 0x0007;   // H>S
constexpr uint16_t kExtSettingsChanged = 0x0008;  // S>H

// Results of EXT_HELLO_REPLY.
constexpr uint16_t kExtHelloAccepted = 0;
constexpr uint16_t kExtHelloDuplicate = 1;
constexpr uint16_t kExtHelloBadType = 2;
constexpr uint16_t kExtHelloBadUuid = 3;

// Fields of EXT_PARAMS that a transport's optional groups of capability
// bytes start at: byte k of CapsB is field kTpCapsBWtld + k, of CapsC
// kTpCapsCWtld + k (the transport list to clients numbers its sTLDs alike).
constexpr uint32_t kTpCapsBWtld = 0x1001;  // 24 bytes
constexpr uint32_t kTpCapsCWtld = 0x2001;  // 13 bytes

// ---- Transport family 0x1001 ----------------------------------------------------
// Every packet starts with field 1, the instance id. The authorisation,
// message, acknowledgement and notification subtypes go both ways: a
// client's request to the transport, and the transport's event for the
// owner's client.

constexpr uint32_t kTpInstanceWtld = 1;

constexpr uint16_t kTpSettings = 0x0001;            // S>H, answered by kTpSettingsResult
constexpr uint16_t kTpSettingsResult = 0x0002;      // H>S
constexpr uint16_t kTpManage = 0x0003;              // S>H
constexpr uint16_t kTpState = 0x0004;               // H>S
constexpr uint16_t kTpContactList = 0x0005;         // H>S: the whole list, or a merge
constexpr uint16_t kTpContactsUpdated = 0x0006;     // H>S
constexpr uint16_t kTpContactsDeleted = 0x0007;     // H>S
constexpr uint16_t kTpContactAdded = 0x0008;        // S>H
constexpr uint16_t kTpContactUpdated = 0x0009;      // S>H
constexpr uint16_t kTpContactDeleted = 0x000A;      // S>H
constexpr uint16_t kTpShowNotice = 0x000B;          // H>S
constexpr uint16_t kTpAuthRequest = 0x000C;         // both ways
constexpr uint16_t kTpAuthReply = 0x000D;           // both ways
constexpr uint16_t kTpAuthRevoke = 0x000E;          // both ways
constexpr uint16_t kTpContactPresence = 0x000F;     // H>S
constexpr uint16_t kTpMsg = 0x0010;                 // both ways
constexpr uint16_t kTpMsgAck = 0x0011;              // both ways
constexpr uint16_t kTpNotif = 0x0012;               // both ways
constexpr uint16_t kTpDetailsRequest = 0x0013;      // S>H
constexpr uint16_t kTpDetailsReply = 0x0014;        // H>S
constexpr uint16_t kTpUpdateDetails = 0x0015;       // S>H
constexpr uint16_t kTpUpdateDetailsReply = 0x0016;  // H>S
constexpr uint16_t kTpSetAvatar = 0x0017;           // S>H
constexpr uint16_t kTpSetAvatarReply = 0x0018;      // H>S
constexpr uint16_t kTpData = 0x0019;                // H>S: opaque data for the client (the own avatar's hash)
constexpr uint16_t kTpOwnPresRequest = 0x001A;      // S>H
constexpr uint16_t kTpOwnPresReply = 0x001B;        // H>S
constexpr uint16_t kTpSearch = 0x001C;              // S>H
constexpr uint16_t kTpSearchReply = 0x001D;         // H>S, one per hit
constexpr uint16_t kTpMailNotice = 0x001E;          // H>S
constexpr uint16_t kTpTranspRequest = 0x001F;       // S>H
constexpr uint16_t kTpTranspReply = 0x0020;         // H>S

// The transport family subtype that carries a client's authorisation
// message of family 0x0002 (kClAuthRequest, kClAuthReply, kClAuthRevoke);
// 0 for any other subtype.
constexpr uint16_t TransportAuthSubtype(uint16_t cl_subtype) {
  switch (cl_subtype) {
    case kClAuthRequest: return kTpAuthRequest;
    case kClAuthReply: return kTpAuthReply;
    case kClAuthRevoke: return kTpAuthRevoke;
    default: return 0;
  }
}

// What the host answers a settings request with (field 2 of kTpSettingsResult).
constexpr uint16_t kTpSettingsAccepted = 0;
constexpr uint16_t kTpSettingsRefused = 3;

// ---- Plugin family 0x1002 -------------------------------------------------------

constexpr uint16_t kPlugMessage = 0x0001;  // S>H: a copy of an instant message

// Fields of kPlugMessage.
constexpr uint32_t kPlugFromWtld = 1;          // sender account
constexpr uint32_t kPlugToWtld = 2;            // receiver account
constexpr uint32_t kPlugTypeWtld = 3;          // u32 message type
constexpr uint32_t kPlugDataWtld = 4;          // message data
constexpr uint32_t kPlugAckWtld = 5;           // flag: acknowledgement requested
constexpr uint32_t kPlugEncryptedWtld = 6;     // flag: the data are encrypted
constexpr uint32_t kPlugSystemWtld = 7;        // flag: a system message ...
constexpr uint32_t kPlugSystemClassWtld = 8;   // ... of this class (byte)
constexpr uint32_t kPlugMultipleWtld = 9;      // flag: a copy of a multiple message
constexpr uint32_t kPlugOfflineWtld = 10;      // flag: the receiver was not connected
constexpr uint32_t kPlugTranspOwnerWtld = 11;  // the transport item's owner
constexpr uint32_t kPlugTranspUuidWtld = 12;   // the transport's 16-byte identifier

}  // namespace korvel
