#include "Assets.h"

#include <QtCore/QtGlobal>
#include <mutex>

// Q_INIT_RESOURCE must be used outside any namespace. The resources live in
// a static library, so nothing would pull their registration into the
// program without this call.
static void RegisterKarvexResources() { Q_INIT_RESOURCE(karvex); }

void LoadAssets() {
  static std::once_flag registered;
  std::call_once(registered, RegisterKarvexResources);
}
