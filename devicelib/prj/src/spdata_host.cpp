// The channel slot's reliable-UDP host object: made once per slot and kept
// across slot set-ups, so a live host mutex is never cleared.

#include "spdata_host.h"

#include <new>

#include "psocket_udp.h"

PHOST* spdata_host(speer_data* spdata) {
  if (!spdata->host) spdata->host = new (std::nothrow) PHOST();
  return spdata->host;
}

void spdata_host_release(speer_data* spdata) {
  PHOST* host = spdata->host;
  if (!host) return;
  if (host->m_host) host->close();
  psmutex_uninit(&host->mutex);
  delete host;
  spdata->host = nullptr;
}
