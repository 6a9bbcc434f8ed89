// Controls of the conversion note (dialog IDD_CONVERSION_NOTE).
#pragma once

#define IDC_HIDE_CONVERSION_NOTE 1117
