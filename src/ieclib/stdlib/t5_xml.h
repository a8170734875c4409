// XML documents of IEC programs: trees of element nodes in the application
// heap, parsed from a file or a text buffer and written back as XML text.
// A node handle is the heap handle of its 28-byte node {magic "XML\0", name,
// contents, first child, parent, next sibling, first attribute}; names,
// contents and attribute values are heap strings {capacity, characters}.
// The status record keeps the number of nodes and the last XML error.
// Without an application heap every operation answers 0.
#pragma once

#include <cstdint>

constexpr uint32_t T5XML_MAGIC = 0x004C4D58u;
constexpr uint32_t T5XML_OK = 0, T5XML_BADNODE = 4, T5XML_NOMEMORY = 5, T5XML_BADTXB = 6, T5XML_SYNTAX = 7,
                   T5XML_NOFILE = 8, T5XML_WRITEFAIL = 9, T5XML_WRITEDOC = 100;
// Deepest element a parse accepts (the root is level 1).
constexpr uint32_t T5XML_MAXDEPTH = 256;
// Longest name, attribute value and contents piece the parser gathers.
constexpr uint32_t T5XML_MAXTOKEN = 511;

uint32_t T5XML_Alloc(uint8_t* db, const char* name);
uint32_t T5XML_AddChild(uint8_t* db, uint32_t parent, const char* name);
uint32_t T5XML_Free(uint8_t* db, uint32_t node);
uint32_t T5XML_GetParent(uint8_t* db, uint32_t node);
uint32_t T5XML_FirstChild(uint8_t* db, uint32_t node, const char* name);
uint32_t T5XML_NextChild(uint8_t* db, uint32_t parent, uint32_t node, const char* name);
uint32_t T5XML_GetTagName(uint8_t* db, uint32_t node, char* buffer, uint32_t size);
uint32_t T5XML_GetTagContents(uint8_t* db, uint32_t node, char* buffer, uint32_t size);
uint32_t T5XML_SetTagContents(uint8_t* db, uint32_t node, const char* text);
uint32_t T5XML_AppendContents(uint8_t* db, uint32_t node, const char* text);
uint32_t T5XML_GetTagAttrib(uint8_t* db, uint32_t node, const char* name, char* buffer, uint32_t size);
uint32_t T5XML_SetTagAttrib(uint8_t* db, uint32_t node, const char* name, const char* value);
uint32_t T5XML_GetTagContentsXS(uint8_t* db, uint32_t node);
uint32_t T5XML_SetTagContentsXS(uint8_t* db, uint32_t node, uint32_t txb);
uint32_t T5XML_ParseFile(uint8_t* db, const char* path);
uint32_t T5XML_ParseXS(uint8_t* db, uint32_t txb);
// Parses `n` bytes of text (the end of the bytes ends the input).
uint32_t T5XML_ParseText(uint8_t* db, const char* text, uint32_t n);
uint32_t T5XML_WriteToFile(uint8_t* db, uint32_t node, const char* path);
uint32_t T5XML_WriteToXS(uint8_t* db, uint32_t node, uint32_t txb);

uint32_t T5XML_NodeCount(uint8_t* db);
uint32_t T5XML_LastError(uint8_t* db);
void T5XML_SetError(uint8_t* db, uint32_t error);
