// The driver's only export: the runtime opens the adapter through it.
#include "driver/ddi/ddi-adapter.h"
#include "driver/ddi/ddi-entry.h"

extern "C" __attribute__((visibility("default"))) HRESULT OpenAdapter12(orq::ddi::OpenAdapterArgs* args) {
  return orq::ddi::entry<&orq::ddi::openAdapter>(args);
}
