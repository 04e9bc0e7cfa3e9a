// The product name and version text fixed when a launcher is linked (see product.h.in).
#pragma once

extern "C" const wchar_t korvalProductName[];
extern "C" const wchar_t korvalVersionText[];  // four numbers joined by dots, a.b.c.d
