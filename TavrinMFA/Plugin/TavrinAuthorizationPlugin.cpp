/*
 * Exposes the login mechanism to the authorization host as a table of C functions.
 * AuthorizationPluginCreate hands out that table with a store holding the host's callback pointer.
 * Allocating an attempt joins the store's callbacks and the host's engine reference into a
 * session, and the start, deactivate and release calls reach that session through an opaque
 * handle. The plug-in must exist before its mechanisms, and a mechanism reference is dead once it
 * has been released, because release frees the handle.
 */
#include "TavrinAuthorizationPlugin.h"

#include <cstring>
#include <memory>
#include <new>

#include "TavrinAuthorizationCallbacks.h"
#include "TavrinAuthorizationMechanismSession.h"
#include "TavrinMFA/Logging/TavrinMFALog.h"

namespace {

// The host's one reference to a session; dropping it releases the session unless queued work still runs.
struct MechanismHandle {
  std::shared_ptr<TavrinAuthorizationMechanismSession> session;
};

MechanismHandle* handleFrom(AuthorizationMechanismRef ref) { return static_cast<MechanismHandle*>(ref); }

// Exact, case-sensitive match, with or without the bundle prefix: "TavrinMFA:authenticate" passes,
// "Authenticate" does not. The caller has to rule out null first, since strcmp cannot take it.
bool isOurMechanism(const char* id) {
  return std::strcmp(id, "authenticate") == 0 || std::strcmp(id, "TavrinMFA:authenticate") == 0;
}

}  // namespace

// The entries are positional and must keep the order of the interface's fields: version, plug-in
// destroy, then mechanism create, invoke, deactivate and destroy. Swapping two with the same
// signature would still compile.
const AuthorizationPluginInterface kTavrinAuthorizationDispatchTable = {
    kAuthorizationPluginInterfaceVersion,
    TavrinReleaseHostCallbackStore,
    TavrinAllocateMFAAttempt,
    TavrinStartMFAAttempt,
    TavrinDeactivateMFAAttempt,
    TavrinReleaseMFAAttempt,
};

extern "C" OSStatus AuthorizationPluginCreate(const AuthorizationCallbacks* callbacks, AuthorizationPluginRef* outPlugin,
                                              const AuthorizationPluginInterface** outPluginInterface) {
  // Each output is cleared as soon as its pointer is known to be usable, so a host that overlooks
  // the error status reads null instead of a stale reference.
  if (outPlugin != nullptr) *outPlugin = nullptr;
  if (outPluginInterface == nullptr) return errAuthorizationInvalidPointer;
  *outPluginInterface = nullptr;
  if (outPlugin == nullptr || callbacks == nullptr || callbacks->SetResult == nullptr ||
      callbacks->DidDeactivate == nullptr) {
    return errAuthorizationInvalidPointer;
  }
  // The non-throwing form turns a failed allocation into a status code, because an exception must
  // not leave this C entry point.
  auto* store = new (std::nothrow) TavrinAuthorizationHostCallbackStore{callbacks};
  if (store == nullptr) return errAuthorizationInternal;
  *outPlugin = store;
  *outPluginInterface = &kTavrinAuthorizationDispatchTable;
  TavrinMFALogAtLevel(2, "TavrinMFA:AuthorizationPlugin event=create callbackVersion=%u",
                      static_cast<unsigned>(callbacks->version));
  return errAuthorizationSuccess;
}

OSStatus TavrinReleaseHostCallbackStore(AuthorizationPluginRef inPlugin) {
  if (inPlugin == nullptr) return errAuthorizationInvalidRef;
  auto* store = static_cast<TavrinAuthorizationHostCallbackStore*>(inPlugin);
  store->hostCallbacks = nullptr;
  TavrinMFALogAtLevel(2, "TavrinMFA:AuthorizationPlugin event=destroy");
  delete store;
  return errAuthorizationSuccess;
}

OSStatus TavrinAllocateMFAAttempt(AuthorizationPluginRef inPlugin, AuthorizationEngineRef inEngine,
                                  AuthorizationMechanismId mechanismId, AuthorizationMechanismRef* outMechanism) {
  if (outMechanism == nullptr) return errAuthorizationInvalidPointer;
  *outMechanism = nullptr;
  if (inPlugin == nullptr || inEngine == nullptr) return errAuthorizationInvalidPointer;
  if (mechanismId == nullptr || !isOurMechanism(mechanismId)) return errAuthorizationInvalidTag;
  auto* store = static_cast<TavrinAuthorizationHostCallbackStore*>(inPlugin);
  if (store->hostCallbacks == nullptr) return errAuthorizationInvalidRef;

  // No exception may cross into the host.
  try {
    // The callbacks belong to the unique_ptr until the session takes them over. If a later step
    // throws, they are freed on the way out and the output stays null.
    auto callbacks = std::make_unique<TavrinAuthorizationCallbacks>(inEngine, store->hostCallbacks);
    *outMechanism = new MechanismHandle{TavrinAuthorizationMechanismSession::make(std::move(callbacks))};
  } catch (...) {
    return errAuthorizationInternal;
  }
  TavrinMFALogAtLevel(2, "TavrinMFA:AuthorizationPlugin event=mechanism_create");
  return errAuthorizationSuccess;
}

OSStatus TavrinStartMFAAttempt(AuthorizationMechanismRef inMechanism) {
  if (inMechanism == nullptr) return errAuthorizationInvalidRef;
  return handleFrom(inMechanism)->session->invoke();
}

OSStatus TavrinDeactivateMFAAttempt(AuthorizationMechanismRef inMechanism) {
  if (inMechanism == nullptr) return errAuthorizationInvalidRef;
  return handleFrom(inMechanism)->session->deactivate();
}

OSStatus TavrinReleaseMFAAttempt(AuthorizationMechanismRef inMechanism) {
  if (inMechanism == nullptr) return errAuthorizationInvalidRef;
  MechanismHandle* handle = handleFrom(inMechanism);
  // The session is ended while the handle still owns it, and the status is kept because the handle
  // is gone by the time it is returned.
  const OSStatus status = handle->session->destroy();
  delete handle;
  return status;
}
