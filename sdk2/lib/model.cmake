# Device model, vocabularies, time utilities and device-document parsing.
list(APPEND ZLM_SDK_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/TUnixTime.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TVocabEntry.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TIoTypeEntry.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TUnitEntry.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TFamilyEntry.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TModelTable.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TVocabularies.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TMeterRecord.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TIoEntry.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TDeviceRecord.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TXmlParserState.cpp)
