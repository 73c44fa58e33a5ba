// Client security: the identity a request's sender acts with, its capture into
// a token (SeCreateClientSecurity) and impersonation on one thread, applied as
// that thread's file-system ids and supplementary groups (per-thread system
// calls: the C library's wrappers would change every thread of the process).
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "internal.h"

namespace halvern::nt::detail {
namespace {

// Runs only the Token destructor, which releases the identity's group list.
void DestroyToken(void* body) { static_cast<Token*>(body)->~Token(); }

Identity ProcessIdentity() {
  Identity identity;
  identity.uid = static_cast<uint32_t>(geteuid());
  identity.gid = static_cast<uint32_t>(getegid());
  // getgroups with a count of 0 returns the number of supplementary groups. If the second call
  // fails it returns -1, and the loop adds nothing.
  int count = getgroups(0, nullptr);
  if (count > 0) {
    std::vector<gid_t> groups(static_cast<size_t>(count));
    count = getgroups(count, groups.data());
    for (int i = 0; i < count; ++i) identity.groups.push_back(static_cast<uint32_t>(groups[i]));
  }
  return identity;
}

// Takes copies so that sorting leaves the caller's lists alone. Group order does not matter: {5,
// 3} equals {3, 5}.
bool SameIdentity(Identity a, Identity b) {
  std::sort(a.groups.begin(), a.groups.end());
  std::sort(b.groups.begin(), b.groups.end());
  return a.uid == b.uid && a.gid == b.gid && a.groups == b.groups;
}

long SetGroups(const std::vector<uint32_t>& groups) {
  std::vector<gid_t> list(groups.begin(), groups.end());
  // A raw system call changes only the calling thread's groups.
  return syscall(SYS_setgroups, list.size(), list.data());
}

// The calling thread's file access as identity; false (and the thread's own
// ids restored) when the process may not take it.
bool SetFsIdentity(const Identity& identity, const Identity& own);

void RestoreFsIdentity(const Identity& own) {
  syscall(SYS_setfsuid, own.uid);  // first: gives the thread its capabilities back
  syscall(SYS_setfsgid, own.gid);
  SetGroups(own.groups);
}

// Groups are set first, while the thread still has its own ids, and the gid before the uid: once
// the fs uid leaves root, the thread loses the capabilities that setfsgid and setgroups need.
bool SetFsIdentity(const Identity& identity, const Identity& own) {
  if (SetGroups(identity.groups) != 0) return false;
  syscall(SYS_setfsgid, identity.gid);
  syscall(SYS_setfsuid, identity.uid);
  // setfsuid and setfsgid report no error: read the ids back.
  bool ok = static_cast<uint32_t>(syscall(SYS_setfsuid, -1)) == identity.uid &&
            static_cast<uint32_t>(syscall(SYS_setfsgid, -1)) == identity.gid;
  if (!ok) RestoreFsIdentity(own);
  return ok;
}

Thread* AsThread(PETHREAD thread) {
  auto* body = reinterpret_cast<Thread*>(thread);
  // A pointer whose object header is of another kind bug-checks instead of being used as a thread.
  if (HeaderOf(body)->kind != &kThreadKind) BugCheck("thread argument is no thread object");
  return body;
}

Token* AsToken(PACCESS_TOKEN token) {
  auto* body = static_cast<Token*>(token);
  if (HeaderOf(body)->kind != &kTokenKind) BugCheck("token argument is no token object");
  return body;
}

Token* NewToken(TOKEN_TYPE type, SECURITY_IMPERSONATION_LEVEL level, const Identity& identity) {
  // The token is returned carrying the reference from its creation, which passes to whoever stores
  // it.
  Token* token = NewObject<Token>(&kTokenKind);
  if (token == nullptr) return nullptr;
  token->type = type;
  token->level = level;
  token->identity = identity;
  return token;
}

// The first captured context gets TokenId 0x1001, because the counter is incremented before it is
// read.
std::atomic<ULONG> nextLuid{0x1000};

}  // namespace

const ObjectKind kTokenKind = {"Token", DestroyToken, nullptr};

// Brings the calling thread's file-system ids in line with its impersonation token. Other threads
// call this themselves at their next file access.
NTSTATUS ApplyThreadIdentity() {
  Thread* thread = CurrentThread();
  // Holding the thread's lock keeps a concurrent impersonation or revert from changing the token
  // while ids are set.
  std::lock_guard guard(thread->lock);
  Identity own = ProcessIdentity();
  if (thread->impersonation == nullptr) {
    if (!thread->fsIdentityIsOwn) RestoreFsIdentity(own);
    thread->fsIdentityIsOwn = true;
    return STATUS_SUCCESS;
  }
  // A level below SecurityImpersonation, e.g. SecurityIdentification, may identify the client but
  // never act for it.
  if (thread->impersonationLevel < SecurityImpersonation) return STATUS_BAD_IMPERSONATION_LEVEL;
  // The failure sticks until a new impersonation or a revert clears it, so a refused identity is
  // not retried, and logged, at every file access.
  if (thread->impersonationFailed) return STATUS_ACCESS_DENIED;
  const Identity& wanted = thread->impersonation->identity;
  // The ids already applied match the token, so no system calls are made.
  if (!thread->fsIdentityIsOwn && SameIdentity(thread->fsIdentity, wanted)) return STATUS_SUCCESS;
  if (!thread->fsIdentityIsOwn) {
    // A change of identity always passes through the thread's own ids, since SetFsIdentity needs
    // the capabilities that own ids bring.
    RestoreFsIdentity(own);
    thread->fsIdentityIsOwn = true;
  }
  // A client with the process's identity needs no change, and the thread stays marked as using its
  // own ids.
  if (SameIdentity(wanted, own)) return STATUS_SUCCESS;
  if (!SetFsIdentity(wanted, own)) {
    thread->impersonationFailed = true;
    DebugOutput(
        "SeImpersonateClient: the process may not take the client's identity; file access is "
        "denied");
    return STATUS_ACCESS_DENIED;
  }
  thread->fsIdentityIsOwn = false;
  thread->fsIdentity = wanted;
  return STATUS_SUCCESS;
}

bool ImpersonatedCreationMask(uint32_t* mask) {
  Thread* thread = CurrentThread();
  std::lock_guard guard(thread->lock);
  if (thread->impersonation == nullptr) return false;
  *mask = thread->impersonation->identity.umask & 0777;
  return true;
}

}  // namespace halvern::nt::detail

namespace halvern::nt {

// The sender's identity stands for the client when SeCreateClientSecurity captures a thread that
// is not impersonating.
void SetThreadIdentity(const Identity& identity) {
  detail::Thread* thread = detail::CurrentThread();
  std::lock_guard guard(thread->lock);
  thread->hasSenderIdentity = true;
  thread->senderIdentity = identity;
}

void ResetThreadIdentity() {
  detail::Thread* thread = detail::CurrentThread();
  std::lock_guard guard(thread->lock);
  thread->hasSenderIdentity = false;
  thread->senderIdentity = Identity();
}

}  // namespace halvern::nt

using namespace halvern::nt::detail;

extern "C" {

// A client's identity, in order of precedence: the token it impersonates, the sender identity set
// on it, the process's own.
NTSTATUS SeCreateClientSecurity(PETHREAD ClientThread,
                                PSECURITY_QUALITY_OF_SERVICE ClientSecurityQos,
                                BOOLEAN RemoteSession, PSECURITY_CLIENT_CONTEXT ClientContext) {
  if (ClientThread == nullptr || ClientSecurityQos == nullptr || ClientContext == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  // An injected failure reports the same status as a failed token allocation.
  if (ShouldFail(halvern::nt::Fault::ClientSecurity)) return STATUS_INSUFFICIENT_RESOURCES;
  Thread* client = AsThread(ClientThread);
  Token* token = nullptr;
  {
    // The client's lock keeps its impersonation token from being swapped or released during
    // capture.
    std::lock_guard guard(client->lock);
    halvern::nt::Identity identity = client->impersonation != nullptr
                                         ? client->impersonation->identity
                                     : client->hasSenderIdentity ? client->senderIdentity
                                                                 : ProcessIdentity();
    if (ClientSecurityQos->ContextTrackingMode == SECURITY_STATIC_TRACKING) {
      // A copy of the client's identity as it is now.
      token = NewToken(TokenImpersonation, ClientSecurityQos->ImpersonationLevel, identity);
    } else if (client->impersonation != nullptr) {
      // Dynamic tracking shares the client's impersonation token and adds a reference for the
      // context, so later changes to that token are seen.
      token = client->impersonation;
      ReferenceObject(token);
    } else {
      // Without impersonation, dynamic tracking gets a fresh primary token holding the sender's or
      // the process's identity.
      token = NewToken(TokenPrimary, ClientSecurityQos->ImpersonationLevel, identity);
    }
  }
  if (token == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // Fields not set below read as zero.
  RtlZeroMemory(ClientContext, sizeof(*ClientContext));
  ClientContext->SecurityQos = *ClientSecurityQos;
  ClientContext->ClientToken = token;
  ClientContext->DirectlyAccessClientToken =
      ClientSecurityQos->ContextTrackingMode == SECURITY_DYNAMIC_TRACKING;
  ClientContext->DirectAccessEffectiveOnly = ClientSecurityQos->EffectiveOnly;
  ClientContext->ServerIsRemote = RemoteSession;
  ClientContext->ClientTokenControl.TokenId.LowPart = ++nextLuid;
  // The token's uid stands in for the authentication id.
  ClientContext->ClientTokenControl.AuthenticationId.LowPart = token->identity.uid;
  return STATUS_SUCCESS;
}

NTSTATUS SeImpersonateClientEx(PSECURITY_CLIENT_CONTEXT ClientContext, PETHREAD ServerThread) {
  // A context that failed to capture, or was never filled, has no token to impersonate.
  if (ClientContext == nullptr || ClientContext->ClientToken == nullptr) return STATUS_NO_TOKEN;
  Token* token = AsToken(ClientContext->ClientToken);
  Thread* current = CurrentThread();
  Thread* server = ServerThread == nullptr ? current : AsThread(ServerThread);
  Token* previous = nullptr;
  {
    std::lock_guard guard(server->lock);
    previous = server->impersonation;
    // The server thread's own reference keeps the token alive after the caller deletes its
    // context.
    ReferenceObject(token);
    server->impersonation = token;
    // The effective level is the lower of the requested one and the token's, so a token captured
    // at SecurityIdentification cannot be raised by the context.
    server->impersonationLevel =
        std::min(ClientContext->SecurityQos.ImpersonationLevel, token->level);
    // Cleared so that the new token is tried once, even after an earlier token was refused.
    server->impersonationFailed = false;
  }
  // Released after the lock is dropped, so that destroying the token never runs under the thread's
  // lock.
  if (previous != nullptr) DereferenceObject(previous);
  // Another thread takes the identity at its next file access.
  if (server == current) ApplyThreadIdentity();
  return STATUS_SUCCESS;
}

VOID SeImpersonateClient(PSECURITY_CLIENT_CONTEXT ClientContext, PETHREAD ServerThread) {
  // The status is dropped; a missing token leaves the thread as it was.
  SeImpersonateClientEx(ClientContext, ServerThread);
}

TOKEN_TYPE SeTokenType(PACCESS_TOKEN Token) {
  // A null token reads as impersonation.
  if (Token == nullptr) return TokenImpersonation;
  return AsToken(Token)->type;
}

VOID PsRevertToSelf(void) {
  Thread* thread = CurrentThread();
  Token* previous = nullptr;
  {
    std::lock_guard guard(thread->lock);
    previous = thread->impersonation;
    thread->impersonation = nullptr;
    thread->impersonationFailed = false;
  }
  // Applied while the reference to the old token is still held. With no impersonation, this only
  // puts back the thread's own ids if they had been changed.
  ApplyThreadIdentity();
  if (previous != nullptr) DereferenceObject(previous);
}

}  // extern "C"
