#include "args/yaml_reader.h"
