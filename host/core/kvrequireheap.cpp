#include "kvrequireheap.h"

KvRequireHeap::~KvRequireHeap() = default;
