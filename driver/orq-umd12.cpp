// The driver's only export: the runtime opens the adapter through it.
#include "driver/ddi/ddi-adapter.h"

extern "C" __attribute__((visibility("default"))) HRESULT OpenAdapter12(orq::ddi::OpenAdapterArgs* args) {
  return orq::ddi::openAdapter(args);
}
