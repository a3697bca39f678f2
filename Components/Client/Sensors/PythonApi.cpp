// PythonApi.cpp - binding the runtime's entry points by name.

#include "Client/Sensors/PythonApi.h"

#include "Foundation/DynamicLibrary.h"

PythonApi g_python{};

namespace {

template <typename T>
void Bind( DynamicLibrary const& library, T& target, char const* name ) {
    library.LoadSymbol( target, name );
}

}  // namespace

void BindPythonApi( DynamicLibrary const& library ) {
    PythonApi api{};
#define KORVEL_BIND( name ) Bind( library, api.name, #name )
    KORVEL_BIND( Py_IsInitialized );
    KORVEL_BIND( Py_InitializeEx );
    KORVEL_BIND( Py_IgnoreEnvironmentFlag );
    KORVEL_BIND( PyEval_SaveThread );
    KORVEL_BIND( PyEval_RestoreThread );
    KORVEL_BIND( PyGILState_Ensure );
    KORVEL_BIND( PyGILState_Release );
    KORVEL_BIND( PyThreadState_Get );
    KORVEL_BIND( PyThreadState_Swap );
    KORVEL_BIND( Py_NewInterpreter );
    KORVEL_BIND( Py_EndInterpreter );
    KORVEL_BIND( PyThreadState_GetInterpreter );
    KORVEL_BIND( PyInterpreterState_ThreadHead );
    KORVEL_BIND( PyThreadState_Next );
    KORVEL_BIND( PyImport_AddModule );
    KORVEL_BIND( PyImport_GetModuleDict );
    KORVEL_BIND( PyModule_Create2 );
    KORVEL_BIND( PyModule_GetDict );
    KORVEL_BIND( PyRun_StringFlags );
    KORVEL_BIND( Py_IncRef );
    KORVEL_BIND( Py_DecRef );
    KORVEL_BIND( PyErr_Fetch );
    KORVEL_BIND( PyErr_Clear );
    KORVEL_BIND( PyErr_SetString );
    KORVEL_BIND( PyErr_GivenExceptionMatches );
    KORVEL_BIND( PyObject_Str );
    KORVEL_BIND( PyObject_GetAttrString );
    KORVEL_BIND( PyObject_IsInstance );
    KORVEL_BIND( PyUnicode_AsUTF8AndSize );
    KORVEL_BIND( PyUnicode_DecodeUTF8 );
    KORVEL_BIND( PyBytes_AsStringAndSize );
    KORVEL_BIND( PyBytes_FromStringAndSize );
    KORVEL_BIND( PyDict_New );
    KORVEL_BIND( PyDict_GetItemString );
    KORVEL_BIND( PyDict_SetItemString );
    KORVEL_BIND( PyDict_Next );
    KORVEL_BIND( PyDict_Clear );
    KORVEL_BIND( PyList_New );
    KORVEL_BIND( PyList_Append );
    KORVEL_BIND( PyLong_FromLongLong );
    KORVEL_BIND( PyLong_FromUnsignedLongLong );
    KORVEL_BIND( PyLong_AsUnsignedLongMask );
    KORVEL_BIND( PyLong_AsVoidPtr );
    KORVEL_BIND( PyNumber_Check );
    KORVEL_BIND( PyNumber_AsSsize_t );
    KORVEL_BIND( PyFloat_FromDouble );
    KORVEL_BIND( PyBool_FromLong );
    KORVEL_BIND( PyCapsule_Import );
    KORVEL_BIND( _Py_NoneStruct );
    KORVEL_BIND( PyExc_SystemExit );
    KORVEL_BIND( PyExc_RuntimeError );
    KORVEL_BIND( PyUnicode_Type );
    KORVEL_BIND( PyBytes_Type );
    KORVEL_BIND( PyDict_Type );
    KORVEL_BIND( PyLong_Type );
#undef KORVEL_BIND
    g_python = api;
}
