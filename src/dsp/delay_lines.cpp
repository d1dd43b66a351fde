#include "dsp/delay_lines.hpp"
