// Records of the streaming core: the tuning defaults and their table, the
// set-up of a channel slot and the release of all slots at process end, the
// first-error rule and its reading for the player, and the fill factor.
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "datatype.h"
#include "spchannel.h"
#include "spdata_host.h"
#include "sptime.h"

void global_config_default(global_config* c) {
#define SP_CONFIG_DEFAULT(type, field, def, unit, meaning) c->field = (type)(def);
  SP_GLOBAL_CONFIG(SP_CONFIG_DEFAULT)
#undef SP_CONFIG_DEFAULT
}

const global_config_info* global_config_table(int* count) {
  static const global_config_info table[] = {
#define SP_CONFIG_ROW(type, field, def, unit, meaning) {#field, (int64_t)(type)(def), unit, meaning},
      SP_GLOBAL_CONFIG(SP_CONFIG_ROW)
#undef SP_CONFIG_ROW
  };
  if (count) *count = (int)(sizeof table / sizeof table[0]);
  return table;
}

void spdata_uninit_sc(speer_data* spdata) {
  if (spdata->mutexReady) {
    mutex_uninit(&spdata->mutex_mbuf);
    spdata->mutexReady = 0;
  }
}

void spdata_init_sc(speer_data* spdata, speer_global_data* spglb) {
  // A live mutex is destroyed before its bytes are cleared, and initialised
  // once on the cleared record.
  spdata_uninit_sc(spdata);
  // The host object (and its live mutex) outlives the clear; each run binds
  // and closes its transport host on it.
  PHOST* host = spdata->host;
  memset(spdata, 0, sizeof *spdata);
  spdata->host = host;
  mutex_init(&spdata->mutex_mbuf);
  spdata->mutexReady = 1;

  spdata->spglb = spglb;
  global_config_default(&spdata->gcfg);
  uint32_t now = getNowTime();
  spdata->tmLastPutPeerInfo = now;
  spdata->tmLastCheckTimeDrift = now;
  spdata->tmLastSlide = now;
  spdata->tmLastQrySchedule = now;
  queue_init(&spdata->peers);
  queue_init(&spdata->peersLog);
  queue_init(&spdata->peersList);
  queue_init(&spdata->queBlockPendingDel);
  queue_init(&spdata->players);
  spdata->peerType = SPEER_TYPE_CLIENT;
  srand((unsigned)time(nullptr));
}

void spchannel_uninit_sc(speer_global_data* spglb) {
  for (int i = 0; i < SPEER_MAX_CHANNELS; ++i) {
    spdata_uninit_sc(&spglb->spdatas[i]);
    spdata_host_release(&spglb->spdatas[i]);
  }
}

int32_t spchannel_sperrno(const speer_global_data* spglb) { return spglb->spdatas[0].sperrno.load(); }

int spdata_set_sperrno(speer_data* spdata, int32_t code) {
  int32_t cur = spdata->sperrno.load();
  while (cur == 0 || cur == SPEER_ERR_NOT_YET) {
    if (spdata->sperrno.compare_exchange(cur, code)) return 1;
  }
  return 0;
}

const char* spdata_localplayurl(const speer_data* spdata) {
  return spdata->playPathSet.load() ? SPEER_LOCAL_PLAY_PATH : "";
}

uint32_t sp_fill_factor(int32_t avail, int32_t nblock) {
  if (nblock <= 0 || avail <= 0) return 0;
  int64_t divisor = (int64_t)nblock * 100 / 112;
  if (divisor == 0) return 100;
  int64_t fill = (int64_t)avail * 100 / divisor;
  return fill > 100 ? 100u : (uint32_t)fill;
}
