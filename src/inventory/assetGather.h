// SPDX-License-Identifier: Apache-2.0
// One complete inventory collection: every gatherer once, in a fixed order.
#pragma once

#include "asset.h"

class CAssetInfoGather {
 public:
  // Fills `asset` and stamps its collection time. A failing gatherer leaves
  // its member empty and costs one line on standard output; the collection
  // as a whole always answers 0.
  int gather();

  CAssetInfo asset;
};
