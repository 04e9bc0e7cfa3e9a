// The product name and version text that {PRODUCT} and {VERSION} give, from the same generated header
// as the version resource, and the target-directory template with a persistent tree's identity.
#include "product.h"

#include "resources/product_constants.h"

#define WIDEN_(s) L##s
#define WIDEN(s) WIDEN_(s)

extern "C" const wchar_t korvalProductName[] = WIDEN(KORVAL_PRODUCT_NAME_TEXT);
extern "C" const wchar_t korvalVersionText[] = WIDEN(KORVAL_VERSION_TEXT);
extern "C" const wchar_t korvalTargetTemplate[] = WIDEN(KORVAL_TARGET_TEMPLATE_TEXT);
extern "C" const wchar_t korvalTreeIdentity[] = WIDEN(KORVAL_TREE_IDENTITY_TEXT);
