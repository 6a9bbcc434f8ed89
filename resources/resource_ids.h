// Resource numbers shared by the plug-in, its resource script and the test host.
#pragma once

// String tables.
#define IDS_UNSUPPORTED_FEATURES 3
#define IDS_COMPRESSION_ERROR 4
#define IDS_DECOMPRESSION_ERROR 5
#define IDS_WEB_ADDRESS 8
#define IDS_NEEDS_HOST_VERSION 16992
#define IDS_INCOMPATIBLE_HOST 16993

// Dialogs.
#define IDD_SAVE_OPTIONS 141
#define IDD_ABOUT 156
#define IDD_CONVERSION_NOTE 175

// Bitmaps and cursors.
#define IDB_BUTTON_NORMAL 168
#define IDB_BUTTON_PRESSED 169
#define IDB_BUTTON_HOVER 170
#define IDB_ABOUT_BACKGROUND 174
#define IDC_HAND_CURSOR 152

// Property list and scripting terminology.
#define ID_PROPERTY_LIST 16000
