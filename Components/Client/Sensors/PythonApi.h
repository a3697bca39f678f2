// PythonApi.h - the entry points of the system's Python runtime that the engine and the _korvel
// module call, bound by name when the runtime is loaded, and an owned reference over them.

#pragma once

#include <sys/types.h>

#include <cstdint>

class DynamicLibrary;

// The runtime's objects and states are opaque here: only pointers pass through.
using PyObject = void;
using PyState = void;

// The runtime's method and module descriptions, laid out as its stable interface defines them.
struct PyMethodEntry {
    char const* name;
    PyObject* ( *function )( PyObject*, PyObject* );
    int flags;
    char const* doc;
};

struct PyModuleDescription {
    std::intptr_t refcount;
    void* type;
    PyObject* ( *init )();
    ssize_t index;
    PyObject* copy;
    char const* name;
    char const* doc;
    ssize_t size;
    PyMethodEntry* methods;
    void* slots;
    void* traverse;
    void* clear;
    void* free;
};

constexpr int PY_METHOD_NO_ARGUMENTS = 0x4;
constexpr int PY_METHOD_ONE_ARGUMENT = 0x8;
constexpr int PY_API_VERSION = 1013;

struct PythonApi {
    int ( *Py_IsInitialized )();
    void ( *Py_InitializeEx )( int );
    int* Py_IgnoreEnvironmentFlag;
    PyState* ( *PyEval_SaveThread )();
    void ( *PyEval_RestoreThread )( PyState* );
    int ( *PyGILState_Ensure )();
    void ( *PyGILState_Release )( int );
    PyState* ( *PyThreadState_Get )();
    PyState* ( *PyThreadState_Swap )( PyState* );
    PyState* ( *Py_NewInterpreter )();
    void ( *Py_EndInterpreter )( PyState* );
    PyState* ( *PyThreadState_GetInterpreter )( PyState* );
    PyState* ( *PyInterpreterState_ThreadHead )( PyState* );
    PyState* ( *PyThreadState_Next )( PyState* );
    PyObject* ( *PyImport_AddModule )( char const* );
    PyObject* ( *PyImport_GetModuleDict )();
    PyObject* ( *PyModule_Create2 )( PyModuleDescription*, int );
    PyObject* ( *PyModule_GetDict )( PyObject* );
    PyObject* ( *PyRun_StringFlags )( char const*, int, PyObject*, PyObject*, void* );
    void ( *Py_IncRef )( PyObject* );
    void ( *Py_DecRef )( PyObject* );
    void ( *PyErr_Fetch )( PyObject**, PyObject**, PyObject** );
    void ( *PyErr_Clear )();
    void ( *PyErr_SetString )( PyObject*, char const* );
    int ( *PyErr_GivenExceptionMatches )( PyObject*, PyObject* );
    PyObject* ( *PyObject_Str )( PyObject* );
    PyObject* ( *PyObject_GetAttrString )( PyObject*, char const* );
    int ( *PyObject_IsInstance )( PyObject*, PyObject* );
    char const* ( *PyUnicode_AsUTF8AndSize )( PyObject*, ssize_t* );
    PyObject* ( *PyUnicode_DecodeUTF8 )( char const*, ssize_t, char const* );
    int ( *PyBytes_AsStringAndSize )( PyObject*, char**, ssize_t* );
    PyObject* ( *PyBytes_FromStringAndSize )( char const*, ssize_t );
    PyObject* ( *PyDict_New )();
    PyObject* ( *PyDict_GetItemString )( PyObject*, char const* );
    int ( *PyDict_SetItemString )( PyObject*, char const*, PyObject* );
    int ( *PyDict_Next )( PyObject*, ssize_t*, PyObject**, PyObject** );
    void ( *PyDict_Clear )( PyObject* );
    PyObject* ( *PyList_New )( ssize_t );
    int ( *PyList_Append )( PyObject*, PyObject* );
    PyObject* ( *PyLong_FromLongLong )( long long );
    PyObject* ( *PyLong_FromUnsignedLongLong )( unsigned long long );
    unsigned long ( *PyLong_AsUnsignedLongMask )( PyObject* );
    void* ( *PyLong_AsVoidPtr )( PyObject* );
    int ( *PyNumber_Check )( PyObject* );
    ssize_t ( *PyNumber_AsSsize_t )( PyObject*, PyObject* );
    PyObject* ( *PyFloat_FromDouble )( double );
    PyObject* ( *PyBool_FromLong )( long );
    void* ( *PyCapsule_Import )( char const*, int );
    PyObject* _Py_NoneStruct;
    PyObject** PyExc_SystemExit;
    PyObject** PyExc_RuntimeError;
    PyObject* PyUnicode_Type;
    PyObject* PyBytes_Type;
    PyObject* PyDict_Type;
    PyObject* PyLong_Type;
};

// Filled once by BindPythonApi, read afterwards.
extern PythonApi g_python;

// Binds every entry point; LibraryLoadException names the first the library does not export.
void BindPythonApi( DynamicLibrary const& library );

// A new reference, released on scope exit (the interpreter lock must be held).
class PyRef {
public:
    explicit PyRef( PyObject* object = nullptr ) : m_object( object ) {}

    ~PyRef() { Reset(); }

    PyRef( PyRef&& other ) noexcept : m_object( other.Release() ) {}

    PyRef( PyRef const& ) = delete;
    PyRef& operator=( PyRef const& ) = delete;

    PyObject* Get() const { return m_object; }

    PyObject** Out() { return &m_object; }

    PyObject* Release() {
        PyObject* object = m_object;
        m_object = nullptr;
        return object;
    }

    void Reset() {
        if ( m_object != nullptr ) {
            g_python.Py_DecRef( m_object );
            m_object = nullptr;
        }
    }

private:
    PyObject* m_object;
};
