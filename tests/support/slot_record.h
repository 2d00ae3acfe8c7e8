// A process record with channel slot 0 set up as the start-up leaves it
// (version 300), released with the slot: the base of the core's fixtures,
// which add what their tests need around it.
#pragma once

#include <string.h>

#include <memory>

#include "datatype.h"
#include "queue.h"
#include "speer_peer.h"

struct SlotRecord {
  std::unique_ptr<speer_global_data> glb;
  speer_data* sp;

  SlotRecord() : glb(new speer_global_data()) {
    memset((void*)glb.get(), 0, sizeof(speer_global_data));
    sp = &glb->spdatas[0];
    spdata_init_sc(sp, glb.get());
    glb->version = 300;
  }
  ~SlotRecord() { spdata_uninit_sc(sp); }
  SlotRecord(const SlotRecord&) = delete;
  SlotRecord& operator=(const SlotRecord&) = delete;

  // Closes every connection of the slot's peers list.
  void closePeers() {
    while (speer_tag* p = (speer_tag*)queue_get(&sp->peers, nullptr, QUEUE_HEAD)) speer_close(p, sp);
  }
};
