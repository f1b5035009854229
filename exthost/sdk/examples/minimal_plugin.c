/* A minimal plugin: counts the messages it sees and, once, prints the
 * server's version and directories that the host reports.
 *
 * Build: cc -std=c11 -shared -fPIC -fvisibility=hidden -I SDKDIR \
 *           minimal_plugin.c -o minimal_plugin.so
 * Install as TarvoExt/minimal_plugin/minimal_plugin.so beside KrvExt32. */
#include <stdio.h>

#include "korvel_ext.h"

typedef struct Plugin {
  IExtensionPG base; /* first: the host sees the object as an IExtensionPG */
  uint32_t refs;
  IEventsPG* events;
  uint32_t messages;
  int told_server;
} Plugin;

static void PrintText(const char* label, const KrvChar* s) {
  uint32_t n = KrvExtStrLen(s);
  printf("%s", label);
  for (uint32_t i = 0; i < n; ++i) putchar(s[i] < 0x80 ? (int)s[i] : '?');
  putchar('\n');
}

static int32_t QueryInterface(IExtensionPG* self, const void* iid, void** object) {
  (void)self;
  (void)iid;
  *object = NULL;
  return -1; /* nobody asks */
}

static uint32_t AddRef(IExtensionPG* self) { return ++((Plugin*)self)->refs; }

static uint32_t Release(IExtensionPG* self) {
  Plugin* p = (Plugin*)self;
  uint32_t left = --p->refs;
  if (left == 0) {
    printf("minimal_plugin: %u messages\n", (unsigned)p->messages);
    fflush(stdout);
    free(p);
  }
  return left;
}

static void Tick(IExtensionPG* self) { (void)self; }

static void OnMessage(IExtensionPG* self, const TExtPlugTextMsg* msg) {
  Plugin* p = (Plugin*)self;
  p->messages++;
  if (!p->told_server) {
    TExtSrvInfo info;
    memset(&info, 0, sizeof info);
    p->events->lpVtbl->GetServerInfo(p->events, &info);
    printf("minimal_plugin: server %u.%u.%u.%u\n", info.Version1, info.Version2, info.Version3,
           info.Version4);
    PrintText("minimal_plugin: base ", info.BaseDir);
    PrintText("minimal_plugin: logs ", info.LogDir);
    KrvExtSrvInfoFree(&info);
    p->told_server = 1;
  }
  printf("minimal_plugin: message %u, type %u\n", (unsigned)p->messages, (unsigned)msg->MsgType);
  PrintText("minimal_plugin: text ", msg->MsgText);
  fflush(stdout);
}

static const IExtensionPGVtbl kVtbl = {QueryInterface, AddRef, Release, Tick, OnMessage};

static const TExtParamsPG kParams = {1}; /* wants messages */
static TExtensionInfo info;

KRV_EXT_EXPORT const TExtensionInfo* GetExtensionInfo_v2(void) {
  static const uint8_t uuid[16] = {0x4D, 0x69, 0x6E, 0x69, 0x50, 0x6C, 0x75, 0x67,
                                   0x69, 0x6E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
  if (info.InfoName == NULL) {
    info.ExtType = KRV_EXT_TYPE_PLUGIN;
    memcpy(info.ExtUUID, uuid, sizeof uuid);
    info.InfoName = KrvExtStrFromLatin1("Minimal plugin");
    info.InfoNote = KrvExtStrFromLatin1("example");
    info.InfoText1 = KrvExtStrFromLatin1("Counts messages");
    info.Params = &kParams;
  }
  return &info;
}

/* The texts live as long as the library: freed when the host unloads it. */
__attribute__((destructor)) static void FreeInfo(void) {
  KrvExtStrFree(info.InfoName);
  KrvExtStrFree(info.InfoNote);
  KrvExtStrFree(info.InfoText1);
  info.InfoName = info.InfoNote = info.InfoText1 = NULL;
}

KRV_EXT_EXPORT int32_t CreateExtenInstancePG_v2(IExtensionPG** plugin, IEventsPG* events) {
  Plugin* p = (Plugin*)calloc(1, sizeof *p);
  if (p == NULL) return -1;
  p->base.lpVtbl = &kVtbl;
  p->refs = 1;
  p->events = events;
  *plugin = &p->base;
  return 0;
}
