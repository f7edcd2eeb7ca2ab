#include "tallowbin/rich_page.h"
