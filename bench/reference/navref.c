/*
 * navref: the yardstick for hullvex's call overhead.
 *
 * A lean C extension with the same class, the same calling conventions
 * (tp_new with an argument tuple and a keyword dictionary; METH_FASTCALL |
 * METH_KEYWORDS for setup and compute), the same argument conversions and
 * the same arithmetic, operation for operation, including both pow calls
 * and all three roundings of compute. What it leaves out is everything
 * hullvex adds around the arithmetic: the entry wrapper, the receiver check,
 * the borrow flag, the exact error texts and the full binding rules.
 * Keywords get only the minimal match a hand-written method would do: the
 * name object against the interned parameter names, then by UTF-8 bytes.
 *
 * Errors are plain exceptions with short texts: the benchmark only ever
 * times the success path, and this module is never shipped.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <math.h>
#include <stdint.h>
#include <string.h>

/* Binds the arguments of a call to parameter slots, converts them to C values and runs a ship
   speed model on the state kept in one object. Construction snaps the block coefficient to a table
   value and stores the particulars with a default speed and loading. setup replaces speed and
   loading and derives speed_ms, fr and af again, while compute only reads the object. A new object
   can therefore compute at once, and setup has to come before any compute meant for another speed
   or loading. The keyword matching relies on interned names that module init fills before it
   creates the type. */
typedef struct {
    PyObject_HEAD
    double displacement;
    double length;
    double breadth;
    double draught;
    double cb;
    double speed_kts;
    double speed_ms;
    double fr;
    double af;
    char laden;
} RefObject;

/* ---- conversions: the same calls, in the same order, as hullvex ---- */

static inline int as_double(PyObject *object, double *out)
{
    if (PyFloat_CheckExact(object)) {
        *out = PyFloat_AS_DOUBLE(object);
        return 0;
    }
    double value = PyFloat_AsDouble(object);
    /* -1.0 is both a legal value and the error return, so only a pending exception tells them
       apart. */
    if (value == -1.0 && PyErr_Occurred()) return -1;
    *out = value;
    return 0;
}

static inline int as_int32(PyObject *object, int32_t *out)
{
    /* Takes an int or an object with __index__; a float is refused with TypeError instead of being
       truncated. */
    long value = PyLong_AsLong(object);
    if (value == -1 && PyErr_Occurred()) return -1;
    /* Matters where long has 64 bits. With a 32-bit long, PyLong_AsLong has already raised
       OverflowError itself. */
    if (value < INT32_MIN || value > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        return -1;
    }
    *out = (int32_t)value;
    return 0;
}

/* Strict on purpose of the type: 1 and 0 are refused, and since True is a singleton, identity
   gives the value. */
static inline int as_bool(PyObject *object, char *out)
{
    if (PyBool_Check(object)) {
        *out = object == Py_True;
        return 0;
    }
    PyErr_SetString(PyExc_TypeError, "laden must be a bool");
    return -1;
}

/* ---- minimal keyword matching ---- */

typedef struct {
    /* Must equal the length of both name arrays and of the slots array each caller passes. The
       order of the names is the positional order, and callers index the bound arguments by it. */
    Py_ssize_t count;
    const char *const *names;
    PyObject **interned; /* filled at module init */
} Parameters;

static const char *const new_names[] = {"displacement", "length", "breadth", "draught"};
static const char *const setup_names[] = {"speed_kts", "laden"};
static const char *const compute_names[] = {"wind_beta", "wind_scale", "wave_height", "wave_beta"};
static PyObject *new_interned[4];
static PyObject *setup_interned[2];
static PyObject *compute_interned[4];
static const Parameters new_parameters = {4, new_names, new_interned};
static const Parameters setup_parameters = {2, setup_names, setup_interned};
static const Parameters compute_parameters = {4, compute_names, compute_interned};

static Py_ssize_t parameter_index(const Parameters *parameters, PyObject *name)
{
    /* Keyword names written in Python source are normally interned, so comparing pointers usually
       settles the match without reading any text. */
    for (Py_ssize_t i = 0; i < parameters->count; ++i) {
        if (parameters->interned[i] == name) return i;
    }
    Py_ssize_t size = 0;
    /* Reached by unknown names and by equal strings that are separate objects, such as keys built
       at run time for a ** call. */
    const char *text = PyUnicode_Check(name) ? PyUnicode_AsUTF8AndSize(name, &size) : NULL;
    if (text == NULL) {
        /* Encoding fails for a lone surrogate, for instance. That error is dropped so that
           place_keyword reports the name as a bad keyword. */
        PyErr_Clear();
        return -1;
    }
    for (Py_ssize_t i = 0; i < parameters->count; ++i) {
        const char *expected = parameters->names[i];
        /* The length is compared first, which keeps memcmp within both strings and stops a mere
           prefix from matching. */
        if ((size_t)size == strlen(expected) && memcmp(text, expected, (size_t)size) == 0) return i;
    }
    return -1;
}

static int place_keyword(const Parameters *parameters, PyObject *name, PyObject *value,
                         PyObject **slots)
{
    Py_ssize_t index = parameter_index(parameters, name);
    /* One test refuses both an unknown name and a parameter already given, by position or by
       keyword. It needs the unfilled slots to be NULL beforehand. */
    if (index < 0 || slots[index] != NULL) {
        PyErr_SetString(PyExc_TypeError, "bad keyword argument");
        return -1;
    }
    slots[index] = value;
    return 0;
}

static int check_filled(const Parameters *parameters, PyObject **slots)
{
    for (Py_ssize_t i = 0; i < parameters->count; ++i) {
        if (slots[i] == NULL) {
            PyErr_SetString(PyExc_TypeError, "missing argument");
            return -1;
        }
    }
    return 0;
}

/* Vector form. The all-positional call uses the argument array as it is. */
static inline PyObject *const *bind_vector(const Parameters *parameters, PyObject *const *args,
                                           Py_ssize_t nargs, PyObject *kwnames, PyObject **slots)
{
    /* Here slots stays uninitialised, so callers must read through the returned pointer and never
       through their own array. In both cases the references are borrowed. */
    if (kwnames == NULL && nargs == parameters->count) return args;
    if (nargs > parameters->count) {
        PyErr_SetString(PyExc_TypeError, "too many positional arguments");
        return NULL;
    }
    for (Py_ssize_t i = 0; i < parameters->count; ++i) slots[i] = i < nargs ? args[i] : NULL;
    if (kwnames != NULL) {
        Py_ssize_t keywords = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t i = 0; i < keywords; ++i) {
            /* In the vector convention the keyword values follow the positional ones in args, in
               the order of kwnames. */
            if (place_keyword(parameters, PyTuple_GET_ITEM(kwnames, i), args[nargs + i], slots) < 0) {
                return NULL;
            }
        }
    }
    return check_filled(parameters, slots) < 0 ? NULL : slots;
}

/* Tuple-and-dictionary form of tp_new. */
static inline PyObject *const *bind_tuple(const Parameters *parameters, PyObject *args,
                                          PyObject *kwargs, PyObject **slots)
{
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    /* Points straight into the tuple's item storage, so the result is valid only while args lives.
       An empty but non-NULL kwargs takes the longer path below, with the same outcome. */
    if (kwargs == NULL && nargs == parameters->count) return &PyTuple_GET_ITEM(args, 0);
    if (nargs > parameters->count) {
        PyErr_SetString(PyExc_TypeError, "too many positional arguments");
        return NULL;
    }
    for (Py_ssize_t i = 0; i < parameters->count; ++i) {
        slots[i] = i < nargs ? PyTuple_GET_ITEM(args, i) : NULL;
    }
    if (kwargs != NULL) {
        Py_ssize_t position = 0;
        PyObject *name = NULL;
        PyObject *value = NULL;
        while (PyDict_Next(kwargs, &position, &name, &value)) {
            if (place_keyword(parameters, name, value, slots) < 0) return NULL;
        }
    }
    return check_filled(parameters, slots) < 0 ? NULL : slots;
}

/* ---- the model ---- */

/* Nearest integer, halves away from zero; NaN and infinities unchanged. */
static inline double round_to(double x, double scale)
{
    return round(x * scale) / scale;
}

typedef struct {
    /* Coefficients of the quadratic a + b * fr + c * fr * fr that reduction evaluates. */
    double a, b, c;
} Row;

/* The index ties this table to the two below: entry i here selects row i there, so all three must
   be changed together. */
static const double table_cb[7] = {0.55, 0.6, 0.65, 0.7, 0.75, 0.8, 0.85};
static const Row table_laden[7] = {
    {1.7, -1.4, -7.4}, {2.2, -2.5, -9.7}, {2.6, -3.7, -11.6}, {3.1, -5.3, -12.4},
    {2.4, -10.6, -9.5}, {2.6, -13.1, -15.1}, {3.1, -18.7, -25.0},
};
static const Row table_ballast[7] = {
    {1.7, -1.4, -7.4}, {2.2, -2.5, -9.7}, {2.6, -3.7, -11.6}, {3.1, -5.3, -12.4},
    {2.6, -12.5, -12.0}, {3.0, -16.3, -18.0}, {3.4, -20.9, -28.0},
};

static const Row *row_for(double cb, char laden)
{
    for (int i = 0; i < 7; ++i) {
        /* Exact equality works because snap returns an entry of this very table. Its 0.0 for "no
           match" equals none of them and ends in NULL. */
        if (table_cb[i] == cb) return laden ? &table_laden[i] : &table_ballast[i];
    }
    return NULL;
}

static int even_hundredths(double value)
{
    double hundredths = round((value - floor(value)) * 100.0);
    int32_t whole;
    /* Converting a NaN or an out-of-range double to an integer is undefined in C, so those cases
       are settled before the cast. */
    if (isnan(hundredths)) whole = 0;
    else if (hundredths >= 2147483647.0) whole = INT32_MAX;
    else if (hundredths <= -2147483648.0) whole = INT32_MIN;
    else whole = (int32_t)hundredths;
    return (whole & 1) == 0;
}

/* Picks the table value nearest to raw; a tie goes to the candidate with even hundredths. For raw
   0.625, both 0.6 and 0.65 lie 0.025 away, and 60 is even, so 0.6 wins. */
static double snap(double raw)
{
    double distance[7];
    for (int i = 0; i < 7; ++i) distance[i] = fabs(table_cb[i] - raw);
    double minimum = INFINITY;
    for (int i = 0; i < 7; ++i) {
        if (distance[i] < minimum) minimum = distance[i];
    }
    double candidate[7];
    int candidates = 0;
    for (int i = 0; i < 7; ++i) {
        /* The tolerance lets two distances count as equal although rounding makes them differ in
           their last bits. */
        if (fabs(distance[i] - minimum) < 1e-9) candidate[candidates++] = table_cb[i];
    }
    if (candidates == 1) return candidate[0];
    for (int i = 0; i < candidates; ++i) {
        if (even_hundredths(candidate[i])) return candidate[i];
    }
    /* A NaN or infinite raw gets here with no candidates, because every comparison above was
       false. The caller then finds no row for 0.0 and raises ValueError. */
    return 0.0;
}

static double froude(double speed_ms, double length)
{
    /* At 5.1444 m/s and length 200 the quotient is about 0.1162, stored as 0.116. */
    double fr = round_to(speed_ms / sqrt(9.80665 * length), 1000.0);
    /* Both comparisons are false for NaN, so a NaN speed leaves fr, and later af, NaN. */
    if (fr < 0.05) fr = 0.05;
    if (fr > 0.35) fr = 0.35;
    return fr;
}

static double reduction(const Row *row, double fr)
{
    /* The grouping fixes the order of rounding; regrouping can change the last bits. The laden row
       for 0.8 at fr 0.116 gives 2.6 - 1.5196 - 0.2032, about 0.877. */
    return (row->b * fr + row->a) + (fr * fr) * row->c;
}

static double speed_change(const RefObject *self, double wind_beta, int32_t wind_scale,
                           double wave_height, double wave_beta)
{
    const double b = (double)wind_scale;
    double c;
    /* Upper limits are inclusive, so 30.0 takes the first branch; a NaN angle fails every test and
       takes the last. At angle 45 and scale 6, c is 1.7 - 4 * 0.03 = 1.58. */
    if (wind_beta <= 30.0) {
        c = 2.0;
    } else if (wind_beta <= 60.0) {
        const double d = b - 4.0;
        c = 1.7 - (d * d) * 0.03;
    } else if (wind_beta <= 150.0) {
        const double d = b - 6.0;
        c = 0.9 - (d * d) * 0.06;
    } else {
        const double d = b - 8.0;
        c = 0.4 - (d * d) * 0.03;
    }
    /* The parabolas go below zero far from their peak: angle 100 at scale 12 gives 0.9 - 36 * 0.06
       = -1.26. Unclamped, that would turn the sign of the wind term. */
    if (c < 0.0) c = 0.0;
    const double c_beta = round_to(c * 0.5, 100000.0);

    /* Above 6 each further step counts only a tenth: scale 12 becomes 12 - 6 * 0.9 = 6.6. */
    const double bn_eff = wind_scale <= 6 ? b : b - (double)(wind_scale - 6) * 0.9;
    const double p = pow(bn_eff, 6.5);
    const double q = pow(self->displacement, 2.0 / 3.0) * 2.7;
    const double k = self->laden ? 0.5 : 0.7;
    const double c_form = p / q + k * bn_eff;
    const double dv_wind = ((((c_beta * self->af) * c_form) / 100.0) * self->speed_ms) * -1.943844;

    /* The factor ends abruptly at 3.0: a height of 2.9 becomes 2.03, while 3.0 stays 3.0. */
    double h = wave_height < 3.0 ? 0.7 * wave_height : wave_height;
    /* Written as a negation so that a NaN height also becomes 0.2. */
    if (!(h > 0.2)) h = 0.2;
    /* Compresses what exceeds 6: a height of 8 becomes 6.2. An infinite height turns into NaN
       here, which the negated test on the next line brings to 9.0. */
    if (h > 6.0) h = h - (h - 6.0) * 0.9;
    if (!(h < 9.0)) h = 9.0;

    /* Tests the adjusted height, yet splits exactly at an input of 3.0, since smaller inputs were
       scaled below 2.1. */
    const int low = h < 3.0;
    double c_wave;
    if (wave_beta <= 30.0) c_wave = -0.7;
    else if (wave_beta <= 60.0) c_wave = -0.6;
    else if (wave_beta <= 90.0) c_wave = -0.4;
    else if (wave_beta <= 120.0) c_wave = low ? 0.4 : -0.3;
    else if (wave_beta <= 150.0) c_wave = low ? 0.6 : -0.5;
    else if (wave_beta <= 180.0) c_wave = low ? 0.7 : -0.6;
    else c_wave = -0.7;
    /* Height 3.0 at angle 0 gives (0.534 + 0.918) * -0.7 = -1.0164. */
    const double dv_wave = round_to(((h * 0.178) + ((h * h) * 0.102)) * c_wave, 10000.0);

    double dv_mix = (dv_wave * 0.7) + (dv_wind * 0.3);
    const double magnitude = fabs(dv_mix);
    /* Soft limit: only a tenth of the part beyond 2.0 remains and the sign is kept, so -3.0
       becomes -2.1. The two formulas meet at 2.0, without a jump. */
    if (magnitude > 2.0) dv_mix = (dv_mix < 0.0 ? -1.0 : 1.0) * (((magnitude - 2.0) * 0.1) + 2.0);
    return round_to(dv_mix, 100.0);
}

/* ---- the class ---- */

static PyObject *ref_new(PyTypeObject *subtype, PyObject *args, PyObject *kwargs)
{
    PyObject *slots[4];
    PyObject *const *bound = bind_tuple(&new_parameters, args, kwargs, slots);
    if (bound == NULL) return NULL;
    double particular[4];
    /* All four values are converted before any is judged, so a wrong type in the last one is
       reported ahead of a negative first one. */
    for (int i = 0; i < 4; ++i) {
        if (as_double(bound[i], &particular[i]) < 0) return NULL;
    }
    for (int i = 0; i < 4; ++i) {
        /* NaN passes this test, but makes the coefficient NaN and is refused by the row lookup
           below. */
        if (particular[i] <= 0.0) {
            PyErr_SetString(PyExc_ValueError, "particulars must be positive");
            return NULL;
        }
    }
    /* For 48000, 200, 30 and 10 this is 48000 / 60000 = 0.8, already a table value. */
    const double cb = snap(particular[0] / ((particular[1] * particular[2]) * particular[3]));
    const Row *row = row_for(cb, 1);
    if (row == NULL) {
        PyErr_SetString(PyExc_ValueError, "invalid block coefficient");
        return NULL;
    }
    /* The value setup derives for 10 knots, matching the speed_kts stored below. */
    const double speed_ms = 5.144444444444445;
    const double fr = froude(speed_ms, particular[1]);

    /* Allocation comes after every check, so the error returns above have nothing to release. */
    RefObject *self = (RefObject *)subtype->tp_alloc(subtype, 0);
    if (self == NULL) return NULL;
    self->displacement = particular[0];
    self->length = particular[1];
    self->breadth = particular[2];
    self->draught = particular[3];
    self->cb = cb;
    self->speed_kts = 10.0;
    self->speed_ms = speed_ms;
    self->fr = fr;
    self->af = reduction(row, fr);
    self->laden = 1;
    return (PyObject *)self;
}

static void ref_dealloc(PyObject *self)
{
    /* Instances of a heap type own a reference to it. The type is read before the object's memory
       is freed, and its reference is dropped last because tp_free is reached through it. */
    PyTypeObject *type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

static PyObject *ref_setup(PyObject *op, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    RefObject *self = (RefObject *)op;
    PyObject *slots[2];
    PyObject *const *bound = bind_vector(&setup_parameters, args, nargs, kwnames, slots);
    if (bound == NULL) return NULL;
    double speed_kts;
    char laden;
    /* Both conversions finish before the first field is written, so a bad argument leaves the
       previous state intact. */
    if (as_double(bound[0], &speed_kts) < 0) return NULL;
    if (as_bool(bound[1], &laden) < 0) return NULL;

    self->speed_kts = speed_kts;
    self->laden = laden;
    self->speed_ms = (speed_kts * 1852.0) / 3600.0;
    /* speed_ms has to be stored first, and fr before af is derived from it. Speed has no range
       check: a negative one ends at the lower clamp, 0.05. */
    self->fr = froude(self->speed_ms, self->length);
    const Row *row = row_for(self->cb, laden);
    /* ref_new lets only a cb with a table row through, and both tables cover the same values, so
       either loading finds its row. */
    if (row == NULL) {
        PyErr_SetString(PyExc_ValueError, "invalid block coefficient");
        return NULL;
    }
    self->af = reduction(row, self->fr);
    Py_RETURN_NONE;
}

/* compute's binding, conversions and Beaufort check, shared with the call
 * floor so that the two stay the same by construction. */
typedef struct {
    double wind_beta, wave_height, wave_beta;
    int32_t wind_scale;
} ComputeArguments;

static inline int compute_arguments(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                                    ComputeArguments *out)
{
    PyObject *slots[4];
    PyObject *const *bound = bind_vector(&compute_parameters, args, nargs, kwnames, slots);
    if (bound == NULL) return -1;
    if (as_double(bound[0], &out->wind_beta) < 0) return -1;
    if (as_int32(bound[1], &out->wind_scale) < 0) return -1;
    if (as_double(bound[2], &out->wave_height) < 0) return -1;
    if (as_double(bound[3], &out->wave_beta) < 0) return -1;
    /* The cast folds both limits into one comparison: -1 becomes 4294967295 and fails like 13. It
       runs after all conversions, so a type error in wave_beta takes precedence. */
    if ((uint32_t)out->wind_scale >= 13u) {
        PyErr_SetString(PyExc_ValueError, "Beaufort number must be 0 to 12");
        return -1;
    }
    return 0;
}

static PyObject *ref_compute(PyObject *op, PyObject *const *args, Py_ssize_t nargs,
                             PyObject *kwnames)
{
    ComputeArguments a;
    if (compute_arguments(args, nargs, kwnames, &a) < 0) return NULL;
    return PyFloat_FromDouble(
        speed_change((const RefObject *)op, a.wind_beta, a.wind_scale, a.wave_height, a.wave_beta));
}

/* The call floor: compute's calling convention, binding and conversions,
 * the Beaufort range check and a new result float, but no model work. What
 * any implementation of compute must at least spend on the call itself. */
static PyObject *ref_call_floor(PyObject *op, PyObject *const *args, Py_ssize_t nargs,
                                PyObject *kwnames)
{
    (void)op;
    ComputeArguments a;
    if (compute_arguments(args, nargs, kwnames, &a) < 0) return NULL;
    /* Returning a converted argument still creates a float object, as compute does. */
    return PyFloat_FromDouble(a.wave_height);
}

/* The flags must agree with the real signatures, because the casts hide any mismatch from the
   compiler. */
static PyMethodDef ref_methods[] = {
    {"setup", (PyCFunction)(void (*)(void))ref_setup, METH_FASTCALL | METH_KEYWORDS, NULL},
    {"compute", (PyCFunction)(void (*)(void))ref_compute, METH_FASTCALL | METH_KEYWORDS, NULL},
    {"call_floor", (PyCFunction)(void (*)(void))ref_call_floor, METH_FASTCALL | METH_KEYWORDS, NULL},
    {NULL, NULL, 0, NULL},
};

/* Type slots are untyped pointers; ISO C has no function-to-object pointer
 * conversion, POSIX (and every Python build) relies on it. */
static PyType_Slot ref_slots[] = {
    {Py_tp_new, __extension__(void *) ref_new},
    {Py_tp_dealloc, __extension__(void *) ref_dealloc},
    {Py_tp_methods, ref_methods},
    {Py_tp_base, &PyBaseObject_Type},
    {0, NULL},
};

/* Without Py_TPFLAGS_BASETYPE, Python code cannot subclass the type. */
static PyType_Spec ref_spec = {
    .name = "navref.NavCalc",
    .basicsize = (int)sizeof(RefObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT,
    .slots = ref_slots,
};

static struct PyModuleDef ref_module = {
    PyModuleDef_HEAD_INIT, "navref", NULL, 0, NULL, NULL, NULL, NULL, NULL,
};

static int intern_names(const Parameters *parameters)
{
    for (Py_ssize_t i = 0; i < parameters->count; ++i) {
        /* The array keeps the new reference for good. The pointer comparison in parameter_index
           depends on these objects staying alive. */
        parameters->interned[i] = PyUnicode_InternFromString(parameters->names[i]);
        if (parameters->interned[i] == NULL) return -1;
    }
    return 0;
}

PyMODINIT_FUNC PyInit_navref(void)
{
    if (intern_names(&new_parameters) < 0 || intern_names(&setup_parameters) < 0 ||
        intern_names(&compute_parameters) < 0) {
        return NULL;
    }
    PyObject *module = PyModule_Create(&ref_module);
    if (module == NULL) return NULL;
    PyObject *type = PyType_FromSpec(&ref_spec);
    /* PyModule_AddObjectRef takes its own reference on success and none on failure, so ours is
       dropped either way; Py_XDECREF also covers a type that was never created. */
    const int added = type == NULL ? -1 : PyModule_AddObjectRef(module, "NavCalc", type);
    Py_XDECREF(type);
    if (added < 0) {
        Py_DECREF(module);
        return NULL;
    }
    return module;
}
