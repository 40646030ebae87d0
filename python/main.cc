// A program entry that runs the module initialisation once, for tools that
// want to exercise it outside an importing interpreter. The interpreter is
// started around the call, since the entry needs one.
#include <Python.h>

extern "C" PyObject* PyInit__native_s_();

int main() {
  Py_Initialize();
  PyObject* module = PyInit__native_s_();
  Py_XDECREF(module);
  PyErr_Clear();
  Py_FinalizeEx();
  return 0;
}
