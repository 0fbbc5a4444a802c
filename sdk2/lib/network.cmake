# Event delivery, network sessions, raw TCP and the XML client.
list(APPEND ZLM_SDK_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/TSdkActivity.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TMessageWindow.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Session2.cpp
    ${CMAKE_CURRENT_LIST_DIR}/THttpSession.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TXmlSession.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TIoXml2.cpp)
