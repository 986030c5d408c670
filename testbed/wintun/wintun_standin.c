/*
 * TEST ONLY, never shipped or installed: a stand-in wintun.dll for the
 * Windows unit tests under Wine, where no Wintun driver exists. It exports
 * the ten Wintun functions the service uses, with the published signatures,
 * over adapters held in memory, and a few functions of its own (Standin*)
 * through which a test sets up faults and looks at what happened.
 *
 * Adapters live as long as the DLL stays loaded; handles are counted. A
 * session's ring loops every sent packet back to its receive side, and
 * StandinInjectPacket puts any bytes there. StandinFailOpen makes
 * WintunOpenAdapter fail with a chosen error, StandinSetLUID sets the LUID
 * that adapters created from then on report.
 */

#include <windows.h>
// NET_LUID; needs windows.h first.
#include <ifdef.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#define STANDIN_EXPORT __declspec(dllexport)

typedef struct StandinAdapter {
  WCHAR name[128];
  WCHAR tunnel_type[128];
  GUID guid;
  ULONG64 luid;
  LONG handles;
} StandinAdapter, *WINTUN_ADAPTER_HANDLE;

typedef struct StandinPacket {
  struct StandinPacket* next;
  DWORD size;
  BYTE data[];
} StandinPacket;

typedef struct StandinSession {
  StandinAdapter* adapter;
  StandinPacket* head;
  StandinPacket* tail;
} StandinSession, *WINTUN_SESSION_HANDLE;

#define STANDIN_MAX_ADAPTERS 4
#define STANDIN_MAX_PACKET 0xFFFF

static SRWLOCK lock = SRWLOCK_INIT;
static StandinAdapter adapters[STANDIN_MAX_ADAPTERS];
static int adapter_count;
static StandinSession* active_session;
static DWORD open_error;
static ULONG64 next_luid = 0x0035000000000042ULL;
static LONG sessions;
static LONG held_packets;
static LONG creates;
static DWORD last_capacity;

static StandinAdapter* findAdapter(LPCWSTR name) {
  for (int i = 0; i < adapter_count; ++i) {
    if (wcscmp(adapters[i].name, name) == 0) {
      return &adapters[i];
    }
  }
  return NULL;
}

static void freePackets(StandinPacket* packet) {
  while (packet != NULL) {
    StandinPacket* next = packet->next;
    free(packet);
    packet = next;
  }
}

static StandinPacket* packetOf(const BYTE* data) {
  return (StandinPacket*)(data - offsetof(StandinPacket, data));
}

static void enqueue(StandinSession* session, StandinPacket* packet) {
  packet->next = NULL;
  if (session->tail == NULL) {
    session->head = packet;
  } else {
    session->tail->next = packet;
  }
  session->tail = packet;
}

/* The Wintun API. */

STANDIN_EXPORT WINTUN_ADAPTER_HANDLE WINAPI WintunCreateAdapter(LPCWSTR name, LPCWSTR tunnel_type,
                                                                const GUID* requested_guid) {
  AcquireSRWLockExclusive(&lock);
  StandinAdapter* adapter = NULL;
  DWORD error = ERROR_SUCCESS;
  if (name == NULL || tunnel_type == NULL || wcslen(name) >= 128 || wcslen(tunnel_type) >= 128) {
    error = ERROR_INVALID_PARAMETER;
  } else if (findAdapter(name) != NULL) {
    error = ERROR_ALREADY_EXISTS;
  } else if (adapter_count == STANDIN_MAX_ADAPTERS) {
    error = ERROR_OUTOFMEMORY;
  } else {
    adapter = &adapters[adapter_count++];
    memset(adapter, 0, sizeof(*adapter));
    wcscpy(adapter->name, name);
    wcscpy(adapter->tunnel_type, tunnel_type);
    if (requested_guid != NULL) {
      adapter->guid = *requested_guid;
    }
    adapter->luid = next_luid;
    adapter->handles = 1;
    ++creates;
  }
  ReleaseSRWLockExclusive(&lock);
  SetLastError(error);
  return adapter;
}

STANDIN_EXPORT WINTUN_ADAPTER_HANDLE WINAPI WintunOpenAdapter(LPCWSTR name) {
  AcquireSRWLockExclusive(&lock);
  StandinAdapter* adapter = NULL;
  DWORD error = open_error;
  if (error == ERROR_SUCCESS) {
    adapter = name != NULL ? findAdapter(name) : NULL;
    if (adapter == NULL) {
      error = ERROR_FILE_NOT_FOUND;
    } else {
      ++adapter->handles;
    }
  }
  ReleaseSRWLockExclusive(&lock);
  SetLastError(error);
  return adapter;
}

STANDIN_EXPORT VOID WINAPI WintunCloseAdapter(WINTUN_ADAPTER_HANDLE adapter) {
  AcquireSRWLockExclusive(&lock);
  if (adapter != NULL) {
    --adapter->handles;
  }
  ReleaseSRWLockExclusive(&lock);
}

STANDIN_EXPORT VOID WINAPI WintunGetAdapterLUID(WINTUN_ADAPTER_HANDLE adapter, NET_LUID* luid) {
  AcquireSRWLockShared(&lock);
  luid->Value = adapter->luid;
  ReleaseSRWLockShared(&lock);
}

STANDIN_EXPORT WINTUN_SESSION_HANDLE WINAPI WintunStartSession(WINTUN_ADAPTER_HANDLE adapter,
                                                               DWORD capacity) {
  /* The ring's capacity: a power of two from 128 KiB to 64 MiB. */
  if (capacity < 0x20000 || capacity > 0x4000000 || (capacity & (capacity - 1)) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return NULL;
  }
  StandinSession* session = calloc(1, sizeof(*session));
  if (session == NULL) {
    SetLastError(ERROR_OUTOFMEMORY);
    return NULL;
  }
  session->adapter = adapter;
  AcquireSRWLockExclusive(&lock);
  active_session = session;
  last_capacity = capacity;
  ++sessions;
  ReleaseSRWLockExclusive(&lock);
  return session;
}

STANDIN_EXPORT VOID WINAPI WintunEndSession(WINTUN_SESSION_HANDLE session) {
  AcquireSRWLockExclusive(&lock);
  if (active_session == session) {
    active_session = NULL;
  }
  --sessions;
  freePackets(session->head);
  ReleaseSRWLockExclusive(&lock);
  free(session);
}

STANDIN_EXPORT BYTE* WINAPI WintunReceivePacket(WINTUN_SESSION_HANDLE session, DWORD* packet_size) {
  AcquireSRWLockExclusive(&lock);
  StandinPacket* packet = session->head;
  if (packet != NULL) {
    session->head = packet->next;
    if (session->head == NULL) {
      session->tail = NULL;
    }
    ++held_packets;
  }
  ReleaseSRWLockExclusive(&lock);
  if (packet == NULL) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return NULL;
  }
  *packet_size = packet->size;
  return packet->data;
}

STANDIN_EXPORT VOID WINAPI WintunReleaseReceivePacket(WINTUN_SESSION_HANDLE session,
                                                      const BYTE* packet) {
  (void)session;
  AcquireSRWLockExclusive(&lock);
  --held_packets;
  ReleaseSRWLockExclusive(&lock);
  free(packetOf(packet));
}

STANDIN_EXPORT BYTE* WINAPI WintunAllocateSendPacket(WINTUN_SESSION_HANDLE session,
                                                     DWORD packet_size) {
  (void)session;
  if (packet_size > STANDIN_MAX_PACKET) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return NULL;
  }
  StandinPacket* packet = malloc(sizeof(*packet) + packet_size);
  if (packet == NULL) {
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return NULL;
  }
  packet->next = NULL;
  packet->size = packet_size;
  return packet->data;
}

STANDIN_EXPORT VOID WINAPI WintunSendPacket(WINTUN_SESSION_HANDLE session, const BYTE* packet) {
  AcquireSRWLockExclusive(&lock);
  enqueue(session, packetOf(packet));
  ReleaseSRWLockExclusive(&lock);
}

/* The test's controls. */

/* Forgets every adapter and setting; sessions must have ended. */
STANDIN_EXPORT VOID WINAPI StandinReset(void) {
  AcquireSRWLockExclusive(&lock);
  memset(adapters, 0, sizeof(adapters));
  adapter_count = 0;
  open_error = ERROR_SUCCESS;
  next_luid = 0x0035000000000042ULL;
  creates = 0;
  last_capacity = 0;
  ReleaseSRWLockExclusive(&lock);
}

/* WintunOpenAdapter fails with `error` (ERROR_SUCCESS: it works again). */
STANDIN_EXPORT VOID WINAPI StandinFailOpen(DWORD error) {
  AcquireSRWLockExclusive(&lock);
  open_error = error;
  ReleaseSRWLockExclusive(&lock);
}

/* The LUID of adapters created from now on. */
STANDIN_EXPORT VOID WINAPI StandinSetLUID(ULONG64 luid) {
  AcquireSRWLockExclusive(&lock);
  next_luid = luid;
  ReleaseSRWLockExclusive(&lock);
}

/* Puts `size` bytes on the receive side of the newest session. */
STANDIN_EXPORT BOOL WINAPI StandinInjectPacket(const BYTE* data, DWORD size) {
  StandinPacket* packet = malloc(sizeof(*packet) + size);
  if (packet == NULL) {
    return FALSE;
  }
  memcpy(packet->data, data, size);
  packet->size = size;
  AcquireSRWLockExclusive(&lock);
  BOOL done = active_session != NULL;
  if (done) {
    enqueue(active_session, packet);
  }
  ReleaseSRWLockExclusive(&lock);
  if (!done) {
    free(packet);
  }
  return done;
}

/* Counters: "creates", "handles" (open adapter handles), "sessions",
 * "held" (received packets not yet released), "capacity" (of the last
 * session started). */
STANDIN_EXPORT LONG WINAPI StandinCount(const char* what) {
  LONG value = -1;
  AcquireSRWLockShared(&lock);
  if (strcmp(what, "creates") == 0) {
    value = creates;
  } else if (strcmp(what, "handles") == 0) {
    value = 0;
    for (int i = 0; i < adapter_count; ++i) {
      value += adapters[i].handles;
    }
  } else if (strcmp(what, "sessions") == 0) {
    value = sessions;
  } else if (strcmp(what, "held") == 0) {
    value = held_packets;
  } else if (strcmp(what, "capacity") == 0) {
    value = (LONG)last_capacity;
  }
  ReleaseSRWLockShared(&lock);
  return value;
}

/* The name, tunnel type and GUID of the first adapter created. */
STANDIN_EXPORT BOOL WINAPI StandinCreated(WCHAR* name, WCHAR* tunnel_type, GUID* guid) {
  AcquireSRWLockShared(&lock);
  BOOL found = adapter_count > 0;
  if (found) {
    wcscpy(name, adapters[0].name);
    wcscpy(tunnel_type, adapters[0].tunnel_type);
    *guid = adapters[0].guid;
  }
  ReleaseSRWLockShared(&lock);
  return found;
}
