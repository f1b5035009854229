/* Korvel extension SDK: everything an extension library needs to run in the
 * Korvel extension host (KrvExt32). Self-contained: C11 or C++20, no other
 * header of the project.
 *
 * A library exports GetExtensionInfo_v2 and the create function of its kind
 * (CreateExtenInstanceTP_v3 for a transport, CreateExtenInstancePG_v2 for a
 * plugin) with C linkage and default visibility; define them with
 * KRV_EXT_EXPORT. The host loads TarvoExt/NAME/NAME.so by full path.
 *
 * Contract in short (README.md has the long form):
 *  - Interfaces are a pointer to a table of function pointers; each function
 *    takes the interface pointer first. Slots 0-2 are QueryInterface, AddRef,
 *    Release. The layout equals a C++ class whose virtual functions are
 *    declared in slot order without a virtual destructor, so C++ code may
 *    derive from the classes at the end of this header instead.
 *  - Texts are KrvStr: UTF-16 code units after a 4-byte byte-length prefix,
 *    NUL-terminated, from KrvExtStrAlloc/KrvExtStrFree (malloc and free of
 *    the process-wide C heap, so either side may free what the other made).
 *    NULL is the empty text.
 *  - Records passed by address are read during the call and stay owned by
 *    the caller; copy what you keep.
 *  - Out records (GetMoreInfo, GetProxyInfo, StoreAvatar's result,
 *    GetServerInfo) are filled with new strings that the receiver owns and
 *    frees (KrvExtMoreInfoFree and friends). Pass them zeroed.
 *  - GetOptions: the option list, its array and strings stay owned by the
 *    instance and must stay valid until the instance's next call; the host
 *    copies them right after GetOptions returns.
 *  - Dates are int64 Unix seconds, 0 meaning none.
 *  - Everything runs on the host's one thread. A library calls its events
 *    interface only from inside a call of the host (for example Tick).
 */
#ifndef KORVEL_EXT_H
#define KORVEL_EXT_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#ifdef __cplusplus
#define KRV_EXT_EXTERN_C extern "C"
#else
#define KRV_EXT_EXTERN_C
#endif
#define KRV_EXT_EXPORT KRV_EXT_EXTERN_C __attribute__((visibility("default")))

/* Kinds of extension (TExtensionInfo.ExtType). */
#define KRV_EXT_TYPE_TRANSPORT 1
#define KRV_EXT_TYPE_PLUGIN 2
/* Period of Tick when TExtensionInfo.NeedTimer is non-zero. */
#define KRV_EXT_TICK_MS 100
/* The server version that GetServerInfo reports. */
#define KRV_EXT_SERVER_VERSION_1 1
#define KRV_EXT_SERVER_VERSION_2 0
#define KRV_EXT_SERVER_VERSION_3 48
#define KRV_EXT_SERVER_VERSION_4 1

/* ---- Strings ------------------------------------------------------------ */

typedef uint16_t KrvChar;
typedef KrvChar* KrvStr;

/* A copy of chars code units of s (zeros when s is NULL); NULL for 0 chars
 * or when memory runs out. */
static inline KrvStr KrvExtStrAlloc(const KrvChar* s, uint32_t chars) {
  if (chars == 0 || chars > (UINT32_MAX - 8) / 2) return NULL;
  uint32_t byte_len = chars * 2;
  unsigned char* block = (unsigned char*)malloc(sizeof(uint32_t) + (size_t)byte_len + 2);
  if (block == NULL) return NULL;
  memcpy(block, &byte_len, sizeof byte_len);
  KrvStr text = (KrvStr)(void*)(block + sizeof(uint32_t));
  if (s != NULL) {
    memcpy(text, s, byte_len);
  } else {
    memset(text, 0, byte_len);
  }
  text[chars] = 0;
  return text;
}

static inline void KrvExtStrFree(KrvStr s) {
  if (s != NULL) free((unsigned char*)(void*)s - sizeof(uint32_t));
}

/* Length in code units; 0 for NULL. */
static inline uint32_t KrvExtStrLen(const KrvChar* s) {
  uint32_t byte_len;
  if (s == NULL) return 0;
  memcpy(&byte_len, (const unsigned char*)(const void*)s - sizeof(uint32_t), sizeof byte_len);
  return byte_len / 2;
}

/* A KrvStr from ASCII or Latin-1 text (one code unit per byte). */
static inline KrvStr KrvExtStrFromLatin1(const char* s) {
  size_t n = s ? strlen(s) : 0;
  KrvStr out = KrvExtStrAlloc(NULL, (uint32_t)n);
  for (size_t i = 0; out != NULL && i < n; ++i) out[i] = (unsigned char)s[i];
  return out;
}

/* ---- UTF-8 ----------------------------------------------------------------
 * Most libraries a transport wraps speak UTF-8. These convert without ever
 * failing, so that one bad byte from another network cannot lose a whole
 * message: an unpaired surrogate becomes U+FFFD, and so does each broken
 * UTF-8 sequence, up to the byte where it broke (a byte that can never start
 * a sequence, such as 0xC0, 0xF5 or 0xFF, is one U+FFFD of its own). The
 * output is always valid. */

#define KRV_EXT_REPLACEMENT_CHAR 0xFFFDu

/* The code point that starts at s[*at] (of n bytes), advancing *at past it;
 * KRV_EXT_REPLACEMENT_CHAR for a broken sequence. */
static inline uint32_t KrvExtUtf8Next(const char* s, size_t n, size_t* at) {
  const unsigned char lead = (unsigned char)s[(*at)++];
  if (lead < 0x80) return lead;
  /* C0 and C1 only start overlong forms, F5 and above only code points
   * beyond U+10FFFF. */
  if (lead < 0xC2 || lead > 0xF4) return KRV_EXT_REPLACEMENT_CHAR;
  const unsigned extra = lead < 0xE0 ? 1u : lead < 0xF0 ? 2u : 3u;
  const uint32_t min = extra == 1 ? 0x80u : extra == 2 ? 0x800u : 0x10000u;
  uint32_t cp = lead & (extra == 1 ? 0x1Fu : extra == 2 ? 0x0Fu : 0x07u);
  for (unsigned k = 0; k < extra; ++k) {
    if (*at >= n || ((unsigned char)s[*at] & 0xC0) != 0x80) return KRV_EXT_REPLACEMENT_CHAR;
    cp = (cp << 6) | ((unsigned char)s[(*at)++] & 0x3Fu);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return KRV_EXT_REPLACEMENT_CHAR;
  return cp;
}

/* UTF-16 of bytes UTF-8 bytes: writes at most out_units code units to out
 * (which may be NULL when out_units is 0) and returns how many the whole
 * text needs. */
static inline size_t KrvExtUtf8ToUtf16(const char* utf8, size_t bytes, KrvChar* out, size_t out_units) {
  size_t need = 0;
  size_t at = 0;
  while (at < bytes) {
    const uint32_t cp = KrvExtUtf8Next(utf8, bytes, &at);
    if (cp >= 0x10000) {
      if (out_units >= 2 && need <= out_units - 2) {
        out[need] = (KrvChar)(0xD800 + ((cp - 0x10000) >> 10));
        out[need + 1] = (KrvChar)(0xDC00 + ((cp - 0x10000) & 0x3FF));
      }
      need += 2;
    } else {
      if (need < out_units) out[need] = (KrvChar)cp;
      need += 1;
    }
  }
  return need;
}

/* UTF-8 of units UTF-16 code units: writes only whole characters, at most
 * out_size bytes, to out (which may be NULL when out_size is 0), adds no
 * terminator, and returns how many bytes the whole text needs. */
static inline size_t KrvExtUtf16ToUtf8(const KrvChar* s, size_t units, char* out, size_t out_size) {
  size_t need = 0;
  int fits = 1; /* once a character did not fit, no later one is written */
  for (size_t i = 0; i < units; ++i) {
    uint32_t cp = s[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (uint32_t)(s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = KRV_EXT_REPLACEMENT_CHAR;
    }
    unsigned char seq[4];
    size_t len;
    if (cp < 0x80) {
      seq[0] = (unsigned char)cp;
      len = 1;
    } else if (cp < 0x800) {
      seq[0] = (unsigned char)(0xC0 | (cp >> 6));
      seq[1] = (unsigned char)(0x80 | (cp & 0x3F));
      len = 2;
    } else if (cp < 0x10000) {
      seq[0] = (unsigned char)(0xE0 | (cp >> 12));
      seq[1] = (unsigned char)(0x80 | ((cp >> 6) & 0x3F));
      seq[2] = (unsigned char)(0x80 | (cp & 0x3F));
      len = 3;
    } else {
      seq[0] = (unsigned char)(0xF0 | (cp >> 18));
      seq[1] = (unsigned char)(0x80 | ((cp >> 12) & 0x3F));
      seq[2] = (unsigned char)(0x80 | ((cp >> 6) & 0x3F));
      seq[3] = (unsigned char)(0x80 | (cp & 0x3F));
      len = 4;
    }
    if (fits && len <= out_size && need <= out_size - len) {
      memcpy(out + need, seq, len);
    } else {
      fits = 0;
    }
    need += len;
  }
  return need;
}

/* A new KrvStr from bytes UTF-8 bytes; NULL for the empty text or when
 * memory runs out. */
static inline KrvStr KrvExtStrFromUtf8(const char* utf8, size_t bytes) {
  const size_t units = KrvExtUtf8ToUtf16(utf8, bytes, NULL, 0);
  if (units == 0 || units > UINT32_MAX / 2) return NULL;
  KrvStr out = KrvExtStrAlloc(NULL, (uint32_t)units);
  if (out != NULL) KrvExtUtf8ToUtf16(utf8, bytes, out, units);
  return out;
}

/* The UTF-8 of s (NULL is the empty text) into out as a NUL-terminated
 * string of at most out_size bytes, whole characters only; returns the
 * length the whole text needs without the NUL, as snprintf does. */
static inline size_t KrvExtStrToUtf8(const KrvChar* s, char* out, size_t out_size) {
  const uint32_t units = KrvExtStrLen(s);
  if (out_size == 0) return KrvExtUtf16ToUtf8(s, units, NULL, 0);
  /* Zeroed first: the bytes after the last whole character are the NUL. */
  memset(out, 0, out_size);
  return KrvExtUtf16ToUtf8(s, units, out, out_size - 1);
}

/* ---- Records of the extension ------------------------------------------- */

typedef struct TExtensionInfo {
  uint16_t ExtType; /* KRV_EXT_TYPE_TRANSPORT or KRV_EXT_TYPE_PLUGIN */
  /* The extension's identity for good: 16 random bytes made once (uuidgen)
   * and never changed, not even between versions. It names the settings and
   * allow list in TarvoExt/_ExtCfgs/ (32 upper-case hex digits) and the
   * avatar cache, and users' transport items point to it; a second
   * extension with the same bytes is refused. */
  uint8_t ExtUUID[16];
  KrvStr InfoName; /* must not be blank */
  KrvStr InfoNote;
  KrvStr InfoText1;
  KrvStr InfoText2;
  const void* Params; /* TExtParamsTP* or TExtParamsPG*, or NULL */
  uint8_t NeedTimer;  /* non-zero: Tick every KRV_EXT_TICK_MS */
} TExtensionInfo;

typedef struct TExtParamsTP {
  KrvStr TranspName;
  KrvStr TranspCode; /* one word */
  KrvStr TranspTitle;
  KrvStr TranspNote;
  /* Passed to clients as it is, in the transport list; its meaning is
   * agreed between the transport and the clients. 0 when there is nothing
   * to say. */
  uint32_t TranspParam;
  /* The user statuses the transport can show besides online: 3 free for
   * chat, 4 at home, 5 at work, 6 out to lunch, 7 away, 8 not available,
   * 9 occupied, 10 do not disturb, 1 and 2 the invisible ones, 0x80000000
   * and above a client's own. Unused entries hold 0. The server refuses a
   * Manage (code 1 or 2) whose Status is neither 0 nor listed here. */
  uint32_t StatusValues[10];
  /* Capability bytes, 0 = no. The server reads: [0] and [1] both set:
   * clients get the additional status pictures of rcurls.ini; [2], [3],
   * [4]: users may add, change, delete contacts of this transport;
   * [5] to [8]: privacy types 1 (visible list), 2 (invisible list),
   * 3 (ignore list), 4 (ignored, outside the list) are allowed for its
   * contacts; [12]: its contacts take notifications of type 1 (client
   * capability 5); [16]: its contacts have avatars (client capability 6).
   * The other bytes go to clients unread, as agreed with them. */
  uint8_t CapsA[23];
  /* Two further groups of bytes that only clients read; NULL leaves a
   * group out of the transport list. */
  const uint8_t* CapsB; /* 24 bytes or NULL (group not sent) */
  const uint8_t* CapsC; /* 13 bytes or NULL */
} TExtParamsTP;

typedef struct TExtParamsPG {
  uint8_t WantMessages;
} TExtParamsPG;

/* ---- Records the host passes to a transport ----------------------------- */

typedef struct TExtMoreInfo {
  uint16_t ClientCode;
  KrvStr ClientName;
  uint64_t ClientVersion;
  KrvStr ClientText1;
} TExtMoreInfo;

typedef struct TExtProxyInfo {
  uint8_t ProxyType;
  KrvStr ProxyHost;
  int32_t ProxyPort;
  KrvStr ProxyUser;
  KrvStr ProxyPass; /* plain */
} TExtProxyInfo;

/* An account option the user's client shows in the transport item's
 * settings; the client sends the values back, in the same form, in
 * TExtTranspSettings.Options. Host and server pass every field through. */
typedef struct TExtOption {
  uint16_t Id; /* unique in its list; a later option with the same Id is dropped */
  /* How the client shows and edits it (for example a check box, a number,
   * a line of text): agreed between the transport and the clients. */
  uint8_t Kind;
  uint32_t Value; /* the current value of a numeric or on/off option */
  KrvStr Name;    /* the label; at most 65535 UTF-8 bytes, as Text */
  KrvStr Text;    /* the current value of a text option */
} TExtOption;

typedef struct TExtOptionList {
  /* A number the client gets in front of the options, for example the
   * version of the option set. The list reaches clients when Header or
   * Count is non-zero. */
  uint16_t Header;
  uint16_t Count;
  TExtOption* Options; /* Count records */
} TExtOptionList;

typedef struct TExtTranspSettings {
  KrvStr AccountName;
  KrvStr Password; /* plain */
  KrvStr Text;
  uint32_t Value;
  TExtOptionList Options;
} TExtTranspSettings;

typedef struct TExtTranspManage {
  /* What the user asks of the transport account: 1 log in with Status,
   * 2 change the status to Status (both only with 0 or one of
   * StatusValues), 3 log out. Answer with StateChanged. */
  uint16_t Code;
  uint32_t Status;
  uint32_t StatusPic;
  KrvStr StatusText;
} TExtTranspManage;

typedef struct TTranspContact {
  KrvStr Account;
  KrvStr Nick;
  KrvStr Group;
  uint8_t PrivacyType;
  uint8_t AuthFlag;
} TTranspContact;

typedef struct TExtAuthMsg {
  KrvStr Account;
  KrvStr Reason;
  uint16_t ReplyCode;
  uint8_t OfflineFlag;
  int64_t Date;
} TExtAuthMsg;

typedef struct TExtMsg {
  KrvStr Account;
  uint32_t MsgId;
  KrvStr Text;
  uint8_t AckRequest;
  uint8_t Dated;
  int64_t Date;
} TExtMsg;

typedef struct TExtMsgAck {
  KrvStr Account;
  uint32_t MsgId;
} TExtMsgAck;

typedef struct TExtNotif {
  KrvStr Account;
  uint32_t NotifType;
  uint32_t NotifValue;
} TExtNotif;

typedef struct TExtDetsReq {
  KrvStr Account;
  uint32_t ReqId;
} TExtDetsReq;

typedef struct TExtUserDets {
  KrvStr Account;
  uint32_t ReqId;
  KrvStr Nick;
  KrvStr FirstName;
  KrvStr LastName;
  uint16_t CountryCode;
  KrvStr RegionState;
  KrvStr City;
  KrvStr ZipCode;
  KrvStr Address;
  uint16_t LangCode;
  uint16_t AddLangCode;
  uint8_t Gender;
  int64_t BirthDate;
  KrvStr Homepage;
  KrvStr About;
  KrvStr Interests;
  KrvStr Email;
  KrvStr AddEmail;
  KrvStr HomePhone;
  KrvStr WorkPhone;
  KrvStr CellPhone;
  KrvStr FaxNumber;
  KrvStr Company;
  KrvStr Department;
  KrvStr Position;
} TExtUserDets;

typedef struct TExtSrchReq {
  uint32_t ReqId;
  KrvStr Account;
  KrvStr Email;
  KrvStr Nick;
  KrvStr FirstName;
  KrvStr LastName;
  uint16_t CountryCode;
  KrvStr City;
  uint16_t LangCode;
  uint8_t Gender;
  uint8_t MinAge;
  uint8_t MaxAge;
  uint8_t Zodiac;
  KrvStr Interests;
  uint8_t OnlineOnly;
} TExtSrchReq;

typedef struct TExtAvatarPic {
  const uint8_t* Data; /* NULL when the picture is removed */
  uint32_t Size;
  KrvStr Hash; /* 32 upper-case hex digits of the MD5 of the bytes; empty when removed */
  uint32_t ReqId;
} TExtAvatarPic;

/* ---- Records a transport passes to the host ----------------------------- */

typedef struct TExtContactList {
  uint16_t Count;
  TTranspContact* Contacts; /* Count records */
} TExtContactList;

/* A notice for the user's client to show (ShowNotice). Dropped by the
 * server when Text is blank. */
typedef struct TExtShowNotifInfo {
  /* Two bytes the client gets with the notice, for example its kind and
   * whether to pop it up: agreed with the clients. */
  uint8_t Value1;
  uint8_t Value2;
  KrvStr Title;
  KrvStr Text;
} TExtShowNotifInfo;

typedef struct TExtContactPres {
  KrvStr Account;
  uint32_t Status;
  KrvStr StatusName;
  uint32_t StatusPic;
  KrvStr StatusPicDesc;
  uint16_t ClientType;
  KrvStr ClientName;
  uint16_t ClientVersion[4];
  KrvStr Address;
  KrvStr ClientText1;
  KrvStr ClientText2;
  int64_t OnlineSince;
  int64_t RegTime;
  /* A key of a picture stored with StoreAvatar (hex digits only), or empty. */
  KrvStr AvatarKey;
  /* A byte and a text about the contact on the other network that clients
   * read as agreed with the transport; sent only when TranspFlag is non-zero
   * and TranspData is longer than 2 characters, respectively. TranspData
   * goes out as one byte per code unit: keep it to Latin-1. */
  uint8_t TranspFlag;
  KrvStr TranspData;
} TExtContactPres;

typedef struct TExtSrchReply {
  uint32_t ReqId;
  uint8_t Online;
  KrvStr Account;
  KrvStr Nick;
  KrvStr FirstName;
  KrvStr LastName;
  uint8_t Gender;
  uint8_t Age;
  /* One SearchReply per hit; set Last on the final one, which also carries
   * Total, the number of hits found (more than were sent when the search
   * was cut short). Replies are held back until the one with Last, so a
   * search must end with it; none found: one reply with result non-zero
   * and Last set. */
  uint8_t Last;
  uint32_t Total;
  /* Passed to the client with the hit when non-zero; agreed with clients. */
  uint32_t Value;
} TExtSrchReply;

typedef struct TExtReqResult {
  uint16_t Result;
  uint32_t ReqId;
} TExtReqResult;

typedef struct TExtAvatarData {
  const uint8_t* Data;
  uint32_t Size;
  KrvStr Key;
} TExtAvatarData;

typedef struct TExtAvatarRes {
  uint16_t Result;
  KrvStr Key;
} TExtAvatarRes;

typedef struct TExtOwnPres {
  uint32_t ReqId;
  int64_t RegTime;
  int64_t OnlineSince;
  int64_t PrevLogin;
  KrvStr Address;
  KrvStr PrevAddress;
  /* Passed to the client by position after the addresses; agreed with
   * the clients. */
  uint16_t Value;
  KrvStr Text;
} TExtOwnPres;

/* A mail notice (MailNotice), for clients that announced capability 10;
 * others never get it. The eight fields reach the client in this order
 * and are all agreed between the transport and the clients: for example
 * Value the number of unread mails, Flag whether one is new, Text1 to
 * Text6 the sender, its address, the subject, a link to the mailbox... */
typedef struct TExtMailNotif {
  uint32_t Value;
  uint8_t Flag;
  KrvStr Text1;
  KrvStr Text2;
  KrvStr Text3;
  KrvStr Text4;
  KrvStr Text5;
  KrvStr Text6;
} TExtMailNotif;

typedef struct TExtReqText {
  uint32_t ReqId;
  KrvStr Text;
} TExtReqText;

/* ---- Records of the plugin side ----------------------------------------- */

typedef struct TExtPlugTextMsg {
  KrvStr FromAccount;
  KrvStr ToAccount;
  uint32_t MsgType;
  KrvStr MsgText; /* the text, or Base64 of the data when Encrypted */
  uint8_t AckRequest;
  uint8_t Encrypted;
  uint8_t SystemMsg;
  uint8_t SystemClass;
  uint8_t MultipleCopy;
  uint8_t Offline;
  KrvStr TranspOwner;
  KrvStr TranspUUID; /* 32 upper-case hex digits, or empty */
} TExtPlugTextMsg;

typedef struct TExtSrvInfo {
  uint16_t Version1; /* 1 */
  uint16_t Version2; /* 0 */
  uint16_t Version3; /* 48 */
  uint16_t Version4; /* 1 */
  KrvStr BaseDir;
  KrvStr LogDir;
} TExtSrvInfo;

/* Free the strings of out records the host filled, and zero them. */
static inline void KrvExtMoreInfoFree(TExtMoreInfo* r) {
  KrvExtStrFree(r->ClientName);
  KrvExtStrFree(r->ClientText1);
  memset(r, 0, sizeof *r);
}
static inline void KrvExtProxyInfoFree(TExtProxyInfo* r) {
  KrvExtStrFree(r->ProxyHost);
  KrvExtStrFree(r->ProxyUser);
  KrvExtStrFree(r->ProxyPass);
  memset(r, 0, sizeof *r);
}
static inline void KrvExtAvatarResFree(TExtAvatarRes* r) {
  KrvExtStrFree(r->Key);
  memset(r, 0, sizeof *r);
}
static inline void KrvExtSrvInfoFree(TExtSrvInfo* r) {
  KrvExtStrFree(r->BaseDir);
  KrvExtStrFree(r->LogDir);
  memset(r, 0, sizeof *r);
}

/* ---- Interfaces (C form) ------------------------------------------------ */

typedef struct IExtensionTP IExtensionTP;
typedef struct IEventsTP IEventsTP;
typedef struct IExtensionPG IExtensionPG;
typedef struct IEventsPG IEventsPG;

/* Neither side asks for an interface; QueryInterface may answer non-zero. */
#define KRV_EXT_UNKNOWN_SLOTS(Self)                                         \
  int32_t (*QueryInterface)(Self * self, const void* iid, void** object); \
  uint32_t (*AddRef)(Self * self);                                        \
  uint32_t (*Release)(Self * self)

/* One object per transport instance, made by the library. */
typedef struct IExtensionTPVtbl {
  KRV_EXT_UNKNOWN_SLOTS(IExtensionTP);
  void (*Tick)(IExtensionTP* self);
  /* 0 when the list was filled; anything else fails the instance. */
  int32_t (*GetOptions)(IExtensionTP* self, TExtOptionList* options);
  /* Non-zero when the settings were accepted. */
  int32_t (*SetSettings)(IExtensionTP* self, const TExtTranspSettings* settings);
  void (*Manage)(IExtensionTP* self, const TExtTranspManage* manage);
  void (*ContactAdded)(IExtensionTP* self, const TTranspContact* contact);
  void (*ContactUpdated)(IExtensionTP* self, const TTranspContact* contact);
  void (*ContactDeleted)(IExtensionTP* self, const TTranspContact* contact);
  void (*AuthRequest)(IExtensionTP* self, const TExtAuthMsg* msg);
  void (*AuthReply)(IExtensionTP* self, const TExtAuthMsg* msg);
  void (*AuthRevoke)(IExtensionTP* self, const TExtAuthMsg* msg);
  void (*SendMsg)(IExtensionTP* self, const TExtMsg* msg);
  void (*SendMsgAck)(IExtensionTP* self, const TExtMsgAck* ack);
  void (*SendNotif)(IExtensionTP* self, const TExtNotif* notif);
  void (*DetailsRequest)(IExtensionTP* self, const TExtDetsReq* request);
  void (*Search)(IExtensionTP* self, const TExtSrchReq* request);
  void (*UpdateDetails)(IExtensionTP* self, const TExtUserDets* details);
  void (*SetAvatar)(IExtensionTP* self, const TExtAvatarPic* picture);
  void (*OwnPresRequest)(IExtensionTP* self, const uint32_t* req_id);
  void (*TranspRequest)(IExtensionTP* self, const uint32_t* req_id);
} IExtensionTPVtbl;
struct IExtensionTP {
  const IExtensionTPVtbl* lpVtbl;
};

/* Made by the host, handed to every transport instance. An InstanceId that
 * is not open is ignored; queries then give defaults. */
typedef struct IEventsTPVtbl {
  KRV_EXT_UNKNOWN_SLOTS(IEventsTP);
  void (*GetMoreInfo)(IEventsTP* self, uint32_t instance_id, TExtMoreInfo* info);
  void (*GetProxyInfo)(IEventsTP* self, uint32_t instance_id, TExtProxyInfo* proxy);
  /* The account's state, passed to the client as it is. The server shows
   * the transport item online for 0 and 2 and offline for anything else;
   * the XMPP transport reports 0 online, 1 offline, 3 connecting, 4 error. */
  void (*StateChanged)(IEventsTP* self, uint32_t instance_id, uint16_t state);
  void (*ContactList)(IEventsTP* self, uint32_t instance_id, uint32_t full, const TExtContactList* list);
  void (*ContactsUpdated)(IEventsTP* self, uint32_t instance_id, const TExtContactList* list);
  void (*ContactsDeleted)(IEventsTP* self, uint32_t instance_id, const TExtContactList* list);
  void (*ShowNotice)(IEventsTP* self, uint32_t instance_id, const TExtShowNotifInfo* notice);
  void (*AuthRequestIn)(IEventsTP* self, uint32_t instance_id, const TExtAuthMsg* msg);
  void (*AuthReplyIn)(IEventsTP* self, uint32_t instance_id, const TExtAuthMsg* msg);
  void (*AuthRevokeIn)(IEventsTP* self, uint32_t instance_id, const TExtAuthMsg* msg);
  void (*ContactOnline)(IEventsTP* self, uint32_t instance_id, const TExtContactPres* presence);
  void (*ContactOffline)(IEventsTP* self, uint32_t instance_id, const KrvStr* account);
  void (*MsgIn)(IEventsTP* self, uint32_t instance_id, const TExtMsg* msg);
  void (*MsgAckIn)(IEventsTP* self, uint32_t instance_id, const TExtMsgAck* ack);
  void (*NotifIn)(IEventsTP* self, uint32_t instance_id, const TExtNotif* notif);
  void (*DetailsReply)(IEventsTP* self, uint32_t instance_id, const TExtUserDets* details, uint16_t result);
  void (*SearchReply)(IEventsTP* self, uint32_t instance_id, const TExtSrchReply* reply, uint16_t result);
  void (*UpdateDetailsReply)(IEventsTP* self, uint32_t instance_id, const TExtReqResult* result);
  void (*SetAvatarReply)(IEventsTP* self, uint32_t instance_id, const TExtReqResult* result);
  /* key: NUL-terminated UTF-16. Non-zero when the key's picture is cached. */
  int32_t (*AvatarCached)(IEventsTP* self, uint32_t instance_id, const KrvChar* key);
  void (*StoreAvatar)(IEventsTP* self, uint32_t instance_id, const TExtAvatarData* data, TExtAvatarRes* result);
  void (*OwnAvatar)(IEventsTP* self, uint32_t instance_id, const KrvChar* key);
  void (*OwnPresReply)(IEventsTP* self, uint32_t instance_id, const TExtOwnPres* presence);
  void (*MailNotice)(IEventsTP* self, uint32_t instance_id, const TExtMailNotif* notice);
  void (*TranspReply)(IEventsTP* self, uint32_t instance_id, const TExtReqText* reply);
} IEventsTPVtbl;
struct IEventsTP {
  const IEventsTPVtbl* lpVtbl;
};

/* One object per plugin, made by the library after the host logged in. */
typedef struct IExtensionPGVtbl {
  KRV_EXT_UNKNOWN_SLOTS(IExtensionPG);
  void (*Tick)(IExtensionPG* self);
  void (*OnMessage)(IExtensionPG* self, const TExtPlugTextMsg* msg);
} IExtensionPGVtbl;
struct IExtensionPG {
  const IExtensionPGVtbl* lpVtbl;
};

/* Made by the host, handed to the plugin object. */
typedef struct IEventsPGVtbl {
  KRV_EXT_UNKNOWN_SLOTS(IEventsPG);
  void (*GetServerInfo)(IEventsPG* self, TExtSrvInfo* info);
} IEventsPGVtbl;
struct IEventsPG {
  const IEventsPGVtbl* lpVtbl;
};

/* ---- Exports ------------------------------------------------------------- */
/* The suffixes number the versions of the contract: the host looks these
 * names up exactly, so a library made for another version of the records
 * and interfaces is refused at load instead of being called with records
 * it does not know. */

/* Always required. The record (and everything it points to) must stay valid
 * while the library is loaded. */
KRV_EXT_EXPORT const TExtensionInfo* GetExtensionInfo_v2(void);
/* Transports. 0 with *instance set opens the instance; anything else fails
 * it. The host holds the one reference it gets and releases it on close. */
KRV_EXT_EXPORT int32_t CreateExtenInstanceTP_v3(IExtensionTP** instance, uint32_t instance_id, IEventsTP* events);
/* Plugins. 0 with *plugin set creates the plugin object. */
KRV_EXT_EXPORT int32_t CreateExtenInstancePG_v2(IExtensionPG** plugin, IEventsPG* events);

typedef const TExtensionInfo* (*KrvGetExtensionInfoFn)(void);
typedef int32_t (*KrvCreateExtenInstanceTPFn)(IExtensionTP**, uint32_t, IEventsTP*);
typedef int32_t (*KrvCreateExtenInstancePGFn)(IExtensionPG**, IEventsPG*);

#ifdef __cplusplus
#include <string>
#include <string_view>

namespace krvext {

/* ---- UTF-8 (C++ form) ------------------------------------------------------
 * The conversions above with std::string; the same replacement rules. */

/* UTF-8 of n UTF-16 code units. */
inline std::string ToUtf8(const KrvChar* units, size_t n) {
  std::string out(KrvExtUtf16ToUtf8(units, n, nullptr, 0), '\0');
  KrvExtUtf16ToUtf8(units, n, out.data(), out.size());
  return out;
}

/* UTF-8 of a KrvStr; NULL is "". */
inline std::string ToUtf8(const KrvChar* s) { return ToUtf8(s, KrvExtStrLen(s)); }

/* A new KrvStr that the receiver frees; NULL for "". */
inline KrvStr FromUtf8(std::string_view utf8) { return KrvExtStrFromUtf8(utf8.data(), utf8.size()); }

}  // namespace krvext

/* ---- Interfaces (C++ form) ------------------------------------------------
 * The same slots as virtual functions; an object of a class derived from one
 * of these is passed as the C interface with ToC(). */
namespace krvext {

class Unknown {
 public:
  virtual int32_t QueryInterface(const void* iid, void** object) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  ~Unknown() = default;  // released through Release(), never deleted here
};

class ExtensionTP : public Unknown {
 public:
  virtual void Tick() = 0;
  virtual int32_t GetOptions(TExtOptionList* options) = 0;
  virtual int32_t SetSettings(const TExtTranspSettings* settings) = 0;
  virtual void Manage(const TExtTranspManage* manage) = 0;
  virtual void ContactAdded(const TTranspContact* contact) = 0;
  virtual void ContactUpdated(const TTranspContact* contact) = 0;
  virtual void ContactDeleted(const TTranspContact* contact) = 0;
  virtual void AuthRequest(const TExtAuthMsg* msg) = 0;
  virtual void AuthReply(const TExtAuthMsg* msg) = 0;
  virtual void AuthRevoke(const TExtAuthMsg* msg) = 0;
  virtual void SendMsg(const TExtMsg* msg) = 0;
  virtual void SendMsgAck(const TExtMsgAck* ack) = 0;
  virtual void SendNotif(const TExtNotif* notif) = 0;
  virtual void DetailsRequest(const TExtDetsReq* request) = 0;
  virtual void Search(const TExtSrchReq* request) = 0;
  virtual void UpdateDetails(const TExtUserDets* details) = 0;
  virtual void SetAvatar(const TExtAvatarPic* picture) = 0;
  virtual void OwnPresRequest(const uint32_t* req_id) = 0;
  virtual void TranspRequest(const uint32_t* req_id) = 0;
  IExtensionTP* ToC() { return reinterpret_cast<IExtensionTP*>(this); }

 protected:
  ~ExtensionTP() = default;
};

class EventsTP : public Unknown {
 public:
  virtual void GetMoreInfo(uint32_t instance_id, TExtMoreInfo* info) = 0;
  virtual void GetProxyInfo(uint32_t instance_id, TExtProxyInfo* proxy) = 0;
  virtual void StateChanged(uint32_t instance_id, uint16_t state) = 0;
  virtual void ContactList(uint32_t instance_id, uint32_t full, const TExtContactList* list) = 0;
  virtual void ContactsUpdated(uint32_t instance_id, const TExtContactList* list) = 0;
  virtual void ContactsDeleted(uint32_t instance_id, const TExtContactList* list) = 0;
  virtual void ShowNotice(uint32_t instance_id, const TExtShowNotifInfo* notice) = 0;
  virtual void AuthRequestIn(uint32_t instance_id, const TExtAuthMsg* msg) = 0;
  virtual void AuthReplyIn(uint32_t instance_id, const TExtAuthMsg* msg) = 0;
  virtual void AuthRevokeIn(uint32_t instance_id, const TExtAuthMsg* msg) = 0;
  virtual void ContactOnline(uint32_t instance_id, const TExtContactPres* presence) = 0;
  virtual void ContactOffline(uint32_t instance_id, const KrvStr* account) = 0;
  virtual void MsgIn(uint32_t instance_id, const TExtMsg* msg) = 0;
  virtual void MsgAckIn(uint32_t instance_id, const TExtMsgAck* ack) = 0;
  virtual void NotifIn(uint32_t instance_id, const TExtNotif* notif) = 0;
  virtual void DetailsReply(uint32_t instance_id, const TExtUserDets* details, uint16_t result) = 0;
  virtual void SearchReply(uint32_t instance_id, const TExtSrchReply* reply, uint16_t result) = 0;
  virtual void UpdateDetailsReply(uint32_t instance_id, const TExtReqResult* result) = 0;
  virtual void SetAvatarReply(uint32_t instance_id, const TExtReqResult* result) = 0;
  virtual int32_t AvatarCached(uint32_t instance_id, const KrvChar* key) = 0;
  virtual void StoreAvatar(uint32_t instance_id, const TExtAvatarData* data, TExtAvatarRes* result) = 0;
  virtual void OwnAvatar(uint32_t instance_id, const KrvChar* key) = 0;
  virtual void OwnPresReply(uint32_t instance_id, const TExtOwnPres* presence) = 0;
  virtual void MailNotice(uint32_t instance_id, const TExtMailNotif* notice) = 0;
  virtual void TranspReply(uint32_t instance_id, const TExtReqText* reply) = 0;
  IEventsTP* ToC() { return reinterpret_cast<IEventsTP*>(this); }

 protected:
  ~EventsTP() = default;
};

class ExtensionPG : public Unknown {
 public:
  virtual void Tick() = 0;
  virtual void OnMessage(const TExtPlugTextMsg* msg) = 0;
  IExtensionPG* ToC() { return reinterpret_cast<IExtensionPG*>(this); }

 protected:
  ~ExtensionPG() = default;
};

class EventsPG : public Unknown {
 public:
  virtual void GetServerInfo(TExtSrvInfo* info) = 0;
  IEventsPG* ToC() { return reinterpret_cast<IEventsPG*>(this); }

 protected:
  ~EventsPG() = default;
};

// Both forms are one pointer to a table of slots.
static_assert(sizeof(ExtensionTP) == sizeof(IExtensionTP));
static_assert(sizeof(EventsTP) == sizeof(IEventsTP));
static_assert(sizeof(ExtensionPG) == sizeof(IExtensionPG));
static_assert(sizeof(EventsPG) == sizeof(IEventsPG));
static_assert(sizeof(IExtensionTPVtbl) == 22 * sizeof(void*));
static_assert(sizeof(IEventsTPVtbl) == 28 * sizeof(void*));
static_assert(sizeof(IExtensionPGVtbl) == 5 * sizeof(void*));
static_assert(sizeof(IEventsPGVtbl) == 4 * sizeof(void*));
static_assert(offsetof(TExtensionInfo, InfoName) % alignof(void*) == 0);

}  // namespace krvext
#endif /* __cplusplus */

#endif /* KORVEL_EXT_H */
