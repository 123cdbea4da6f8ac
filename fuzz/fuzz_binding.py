"""The binding fuzzed by a hostile caller.

Each input is a byte string from which one call is built: an entry point
(the constructor, setup or compute), a call shape (by position, by keyword,
through a keyword dictionary, mixed, with a binding fault, or on a wrong
receiver) and, for every parameter, an argument that is a plain value or an
object whose __float__, __index__ or __bool__ returns an odd value, raises
(a stop included), calls back into the same vessel, empties or rewrites the
keyword dictionary, or drops the last other reference to the vessel.

One input in four whose first byte is 3 mod 4 calls hullvex_voyage's
low-level sail instead (below), where that module is installed.

Every call must end in a documented way: with the result of the scalar
model (bench/pure_python.py) for the values the conversions gave, bit for
bit, or with one of the documented exceptions; afterwards the vessel is not
borrowed and holds no reference more than before.

    python fuzz/fuzz_binding.py [libFuzzer options]   atheris, coverage-guided
    python fuzz/fuzz_binding.py --hypothesis N        N examples from hypothesis

tools/fuzz-binding.sh runs it against the sanitizer build.
"""

import gc
import math
import os
import struct
import sys
import warnings

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench"))

import hullvex  # noqa: E402
import pure_python  # noqa: E402

try:
    hullvex.NavCalc(0, 1, 1, 1)
except BaseException as caught:  # noqa: BLE001
    STOP = type(caught)

STOP_MESSAGES = {"参数必须大于0", "无效的方形系数", "蒲福风级必须在 0~12"}
BORROW_MESSAGES = {"Already borrowed", "Already mutably borrowed"}

PARAMETERS = {
    "new": ("displacement", "length", "breadth", "draught"),
    "setup": ("speed_kts", "laden"),
    "compute": ("wind_beta", "wind_scale", "wave_height", "wave_beta"),
}
KINDS = {"wind_scale": "int", "laden": "bool"}

NUMBERS = (0.0, -0.0, 1.0, -1.0, 0.5, 2.5, 3.5, 10.0, 12.0, 14.0, 29.999999999999996, 30.0,
           45.0, 135.0, 180.0, 200.0, 32.0, 50000.0, 5e-324, 1e308, -1e308, math.inf,
           -math.inf, math.nan)
INTEGERS = (0, 1, 5, 6, 12, 13, -1, True, 2**31 - 1, 2**31, -(2**31) - 1, 2**63, 10**30)
# Arguments that every conversion of the kind refuses.
WRONG_TYPES = {"float": ("1", None, [], b"x"), "int": (3.0, "1", None, 2.5),
               "bool": (1, 0, None, "True")}


class Interrupt(BaseException):
    """A BaseException of the caller's own, like KeyboardInterrupt."""


class TypeErrorOfMine(TypeError):
    """A TypeError subclass: passed on without the parameter's name."""


class Reader:
    """Decisions taken from the input bytes; zeros once they run out."""

    def __init__(self, data):
        self.data = data
        self.at = 0

    def pick(self, n):
        if self.at >= len(self.data):
            return 0
        self.at += 1
        return self.data[self.at - 1] % n

    def number(self):
        if self.pick(4) == 0 and self.at + 8 <= len(self.data):
            self.at += 8
            return struct.unpack("<d", self.data[self.at - 8:self.at])[0]
        return NUMBERS[self.pick(len(NUMBERS))]

    def integer(self):
        return INTEGERS[self.pick(len(INTEGERS))]


class Call:
    """One call under construction and what its conversions did."""

    def __init__(self, entry, receiver, holder):
        self.entry = entry
        self.receiver = receiver
        self.holder = holder          # the only other reference to a fresh receiver
        self.converted = {}           # parameter -> value its conversion gave
        self.refused = False          # an argument's conversion fails or raises
        self.reentered = False        # an argument called back into the receiver
        self.churn = None


def plain_value(reader, kind):
    """A new object each time (but for the bools), so that the call's
    reference may be the only one: freeing it must show."""
    if kind == "bool":
        return (True, False)[reader.pick(2)]
    if kind == "int":
        value = reader.integer()
        return value if isinstance(value, bool) else int(str(value))
    return float.fromhex(reader.number().hex())


def keyword_dicts(argument, call):
    """The keyword dictionaries that hold this argument: the caller's, and
    the copy the interpreter makes of it for f(**d), which is the one the
    constructor receives."""
    names = set(PARAMETERS[call.entry])
    return [d for d in gc.get_referrers(argument)
            if type(d) is dict and d and set(d) <= names]


def copy_of(value):
    """An equal object that does not keep the argument alive."""
    if isinstance(value, bool):
        return value
    return int(str(value)) if isinstance(value, int) else float.fromhex(value.hex())


def hostile(reader, call, name, kind):
    """An argument object whose conversion runs one of the behaviours."""
    value = plain_value(reader, kind)
    behaviour = reader.pick(12)
    nested = reader.pick(3)

    def act(self):
        call.converted[name] = value
        if behaviour == 1:
            call.refused = True
            raise (TypeError, TypeErrorOfMine, ValueError, OverflowError, Interrupt)[nested]("no")
        if behaviour == 2:
            call.refused = True
            hullvex.NavCalc(0, 1, 1, 1)
        if behaviour == 3:
            # Calls back into the receiver (which may be refused) and lets
            # whatever comes out go on.
            call.reentered = True
            target = call.receiver if isinstance(call.receiver, hullvex.NavCalc) else None
            if target is not None:
                if nested == 0:
                    target.setup(12.0, False)
                else:
                    target.compute(45.0, 5 + nested, 2.5, 45.0)
        # New floats made while this one runs take the memory of those just
        # freed: a value read through a dangling pointer then is a wrong one.
        if behaviour in (4, 5):
            for dictionary in keyword_dicts(self, call):
                if behaviour == 4:
                    dictionary.clear()
                else:
                    for key in list(dictionary):
                        dictionary[key] = float(nested)
            gc.collect()
            call.churn = [float(i) + 0.25 for i in range(64)]
        if behaviour == 6:
            call.holder.clear()
            gc.collect()
        return value

    odd = behaviour == 7
    if odd:
        call.refused = True             # the interpreter refuses what it returns
    if kind == "bool":
        def __bool__(self):
            result = act(self)
            return 2 if odd else result
        cls = type("bool_" if nested else "bool", (), {"__module__": "numpy", "__bool__": __bool__})
        return cls()

    if kind == "int":
        def __index__(self):
            result = act(self)
            return 1.5 if odd else result
        return type("Index", (), {"__index__": __index__})()

    def __float__(self):
        result = act(self)
        return "not a float" if odd else result
    return type("Float", (), {"__float__": __float__})()


def argument(reader, call, name):
    kind = KINDS.get(name, "float")
    choice = reader.pick(8)
    if choice == 0:
        call.refused = True
        wrong = WRONG_TYPES[kind]
        return wrong[reader.pick(len(wrong))]
    if choice < 4:
        value = plain_value(reader, kind)
        call.converted[name] = copy_of(value)
        return value
    return hostile(reader, call, name, kind)


def model_outcome(call, fresh_vessel_state):
    """What the scalar model gives for the converted values: ("value", x),
    ("stop",) for a model stop, or None when the model cannot say (a value
    the module refuses before the model)."""
    names = PARAMETERS[call.entry]
    values = [call.converted[n] for n in names]
    if call.entry == "compute":
        if not -(2**31) <= values[1] <= 2**31 - 1:
            return None
        model = fresh_vessel_state()
        if not 0 <= values[1] <= 12:
            return ("stop",)
        return ("value", model.compute(values[0], int(values[1]), values[2], values[3]))
    if call.entry == "setup":
        model = fresh_vessel_state()
        model.setup(values[0], values[1])
        return ("value", model.compute(45.0, 5, 2.5, 45.0))
    values = [float(v) for v in values]
    if any(v <= 0.0 for v in values):
        return ("stop",)
    volume = (values[1] * values[2]) * values[3]
    if volume == 0.0 or not math.isfinite(values[0] / volume):
        return ("stop",)                # no block coefficient to be had
    return ("value", pure_python.NavCalc(*values).compute(45.0, 5, 2.5, 45.0))


def same(a, b):
    return (a != a and b != b) or struct.pack("<d", a) == struct.pack("<d", b)


VESSEL = hullvex.NavCalc(50000.0, 200.0, 32.0, 12.0)


def reference_vessel():
    return pure_python.NavCalc(50000.0, 200.0, 32.0, 12.0)


def one_call(data):
    # Resumed stops print their traces through sys.stderr; a failure of the
    # harness itself is printed after it is restored.
    sys.stderr = Sink()
    try:
        if voyage_core is not None and data[:1] and data[0] % 4 == 3:
            sail_and_check(Reader(data[1:]))
        else:
            call_and_check(data)
    finally:
        sys.stderr = sys.__stderr__


# ------------------------------------------------------------ hullvex_voyage._core.sail
#
# One call of the voyage core's low-level entry from a small valid one: its
# structure broken in one of the ways the binding must refuse (dtypes,
# shapes, layouts of the outputs, counts, types), and its values made
# hostile (NaN, infinities, huge numbers in the fields, times, axes, route
# and vessel), with inputs in odd layouts (0-strides, negative strides).
# Every call returns None with a status per voyage, or raises TypeError or
# ValueError; nothing it was given is changed.

np = None
voyage_core = None


def load_voyage():
    """numpy and hullvex_voyage, imported after atheris has instrumented the
    harness: instrumenting all of numpy's code too would take minutes."""
    global np, voyage_core
    try:
        import numpy
        from hullvex_voyage import _core
    except ImportError:
        return
    np, voyage_core = numpy, _core

VOYAGE_NUMBERS = (0.0, -0.0, 1.0, -1.0, 12.0, 80.0, 400.0, 1e308, -1e308, 5e-324, math.inf, -math.inf, math.nan)
SUMMARY_DTYPES = ("i1", "i1", "f8", "f8", "f8", "f8", "f8", "i8")
SAMPLE_DTYPES = ("f8",) * 5 + ("i1",) + ("f8",) * 5


def voyage_group(reader, batch, kind):
    # The last time stays two hours on: it ends every voyage within a few
    # hundred steps (a NaN or infinite one would leave only the core's bound
    # of ten million steps, far too slow a call to fuzz).
    times = np.array([0.0, 3600.0, 7200.0])
    if reader.pick(4) == 0:
        times[reader.pick(2)] = (math.nan, -3600.0, math.inf, 1e308)[reader.pick(4)]
    lat_count, lon_count = 3, 4
    axes = [10.0, -2.0, lat_count, -5.0, 2.0, lon_count, False]
    if reader.pick(3) == 0:
        axes[(0, 1, 3, 4)[reader.pick(4)]] = VOYAGE_NUMBERS[reader.pick(len(VOYAGE_NUMBERS))]
    if reader.pick(4) == 0:
        axes[6] = True
    base = (3.0, -4.0) if kind == "wind" else (1.5, 80.0) if kind == "waves" else (0.2, 0.1)
    fields = []
    for value in base:
        dtype = (np.float64, np.float32)[reader.pick(2)]
        field = np.full((3, lat_count, lon_count), value, dtype)
        for _ in range(reader.pick(4)):
            field.flat[reader.pick(field.size)] = VOYAGE_NUMBERS[reader.pick(len(VOYAGE_NUMBERS))]
        layout = reader.pick(3)
        if layout == 1:
            field = field[:, ::-1, ::-1]
        elif layout == 2:
            field = np.broadcast_to(field[:, :1, :1], field.shape)
        fields.append(np.broadcast_to(field, batch + field.shape))
    return [times, *axes, *fields]


def voyage_arguments(reader):
    batch = ((), (2,), (3, 2), (0, 2))[reader.pick(4)]
    groups = [voyage_group(reader, batch, kind) for kind in ("wind", "waves", "current")[:2 + reader.pick(2)]]
    route = np.array([[10.0, -5.0], [8.0, -1.0], [6.0, 1.0]])
    for _ in range(reader.pick(3)):
        route.flat[reader.pick(route.size)] = VOYAGE_NUMBERS[reader.pick(len(VOYAGE_NUMBERS))]
    if reader.pick(3) == 0:
        route = route[::-1]
    scalars = [np.full(batch, v) for v in (600.0, 12.0, 50000.0, 200.0, 32.0, 12.0)]
    if reader.pick(2) == 0:
        scalars[reader.pick(6)][...] = VOYAGE_NUMBERS[reader.pick(len(VOYAGE_NUMBERS))]
    step = (600.0, 3600.0, 60.0, 1e300, math.inf)[reader.pick(5)]
    summary = [np.zeros(batch, d) for d in SUMMARY_DTYPES]
    rows = reader.pick(40)
    samples = None if reader.pick(2) else [np.full(batch + (rows,), -1, d) for d in SAMPLE_DTYPES]
    return {"groups": groups, "route": np.broadcast_to(route, batch + route.shape), "scalars": scalars,
            "laden": np.full(batch, True), "step": step, "summary": summary, "samples": samples,
            "workers": (1, 2, 4, 2**70)[reader.pick(4)]}


def break_structure(reader, a):
    """One structural fault, or none; whether there is one."""
    fault = reader.pick(16)
    outputs = a["summary"] if a["samples"] is None or reader.pick(2) else a["samples"]
    k = reader.pick(len(outputs))
    g = a["groups"][reader.pick(len(a["groups"]))]
    if fault == 1:
        outputs[k] = outputs[k].astype((np.int16, np.float32, np.int32, ">f8")[reader.pick(4)])
    elif fault == 2:
        outputs[k] = np.zeros(outputs[k].shape + (2,), outputs[k].dtype)[..., 0]
    elif fault == 3:
        outputs[k].flags.writeable = False
    elif fault == 4:
        outputs[k] = outputs[k][..., None]
    elif fault == 5:
        g[reader.pick(len(g))] = (None, "x", 1.5, True, 2**70, -2**70, [1.0], np.float64(1.0))[reader.pick(8)]
    elif fault == 6:
        g[8 + reader.pick(2)] = g[8].astype((np.int64, np.float16, ">f8", np.complex128)[reader.pick(4)])
    elif fault == 7:
        g[8 + reader.pick(2)] = g[8][..., :1]
    elif fault == 8:
        g[(3, 6)[reader.pick(2)]] = (0, 1, 5, -1, 2**40)[reader.pick(5)]
    elif fault == 9:
        a["route"] = a["route"][..., :0, :]
    elif fault == 10:
        a["scalars"][reader.pick(6)] = a["scalars"][0].astype(np.float32)
    elif fault == 11:
        a["step"] = (0.0, -1.0, math.nan, "600", None)[reader.pick(5)]
    elif fault == 12:
        a["workers"] = (0, -1, 1.0, None, True)[reader.pick(5)]
    elif fault == 13:
        a["groups"] = a["groups"][:1] if reader.pick(2) else a["groups"] * 2
    elif fault == 14:
        outputs[k] = a["scalars"][0] if outputs is a["summary"] else outputs[(k + 1) % len(outputs)]
    elif fault == 15:
        g[0] = g[0][::2] if reader.pick(2) else g[0][:1]
    else:
        return False
    return True


def sail_and_check(reader):
    a = voyage_arguments(reader)
    broken = break_structure(reader, a)
    inputs = [x for g in a["groups"] for x in g if isinstance(x, np.ndarray)] + [a["route"], *a["scalars"], a["laden"]]
    before = [x.copy() for x in inputs]
    try:
        result = voyage_core.sail(tuple(tuple(g) for g in a["groups"]), a["route"], *a["scalars"], a["laden"],
                                  a["step"], tuple(a["summary"]),
                                  None if a["samples"] is None else tuple(a["samples"]), a["workers"])
    except (TypeError, ValueError) as error:
        assert broken, error
    else:
        assert result is None
        status = a["summary"][0]
        assert status.size == 0 or (0 <= status.min() and status.max() <= 6), status
        # A route without a leg (its first row NaN, or one point) arrives
        # where it departs, without a sample.
        count = a["summary"][7]
        assert count is a["scalars"][0] or ((count >= 0) & ((count > 0) | (status == 0))).all(), count
    for x, y in zip(inputs, before):
        assert x.tobytes() == y.tobytes() or x is a["scalars"][0], "an input was changed"
    antipodal_legs_and_check(reader, a["route"])


def antipodal_legs_and_check(reader, route):
    """The waypoints' check on the same hostile route: bools out, or a broken output refused."""
    flags = np.empty(route.shape[:-2] + (max(route.shape[-2] - 1, 0),), bool)
    fault = reader.pick(6)
    if fault == 1:
        flags = flags.astype((np.int8, np.float64)[reader.pick(2)])
    elif fault == 2:
        flags = flags[..., None]
    elif fault == 3:
        flags.flags.writeable = False
    before = route.copy()
    try:
        voyage_core.antipodal_legs(route, flags)
    except (TypeError, ValueError) as error:
        assert fault in (1, 2, 3) or route.shape[-2] == 0, error
    else:
        assert fault not in (1, 2, 3) or flags.size == 0
        assert flags.dtype != bool or set(flags.view(np.uint8).ravel().tolist()) <= {0, 1}
    assert route.tobytes() == before.tobytes(), "the route was changed"


def call_and_check(data):
    reader = Reader(data)
    entry = ("new", "setup", "compute")[reader.pick(3)]
    fresh = reader.pick(4) == 0 and entry != "new"
    receiver = hullvex.NavCalc(50000.0, 200.0, 32.0, 12.0) if fresh else VESSEL
    # Dropping the holder's reference leaves a fresh receiver referenced only
    # by the call itself.
    holder = [receiver] if fresh else []
    call = Call(entry, receiver, holder)
    names = PARAMETERS[entry]
    arguments = {name: argument(reader, call, name) for name in names}

    shape = reader.pick(7)
    split = reader.pick(len(names) + 1)
    positional = [arguments[n] for n in names[:split]]
    keywords = {n: arguments[n] for n in names[split:]}
    binding_fault = None
    if shape == 1:
        positional, keywords = [], dict(arguments)
    elif shape == 2:
        positional, keywords = [arguments[n] for n in names], {}
    elif shape == 3 and keywords:
        keywords = dict(reversed(list(keywords.items())))
    elif shape == 4:
        binding_fault = ("unknown", "extra", "missing", "repeated")[reader.pick(4)]
        if binding_fault == "unknown":
            keywords["bogus"] = 1.0
        elif binding_fault == "extra":
            positional, keywords = [arguments[n] for n in names] + [1.0], {}
        elif binding_fault == "missing":
            positional, keywords = [arguments[n] for n in names[:-1]], {}
        else:
            positional, keywords = [arguments[n] for n in names], {names[0]: 1.0}
    wrong_receiver = shape == 5 and entry != "new"
    del arguments                       # the call's containers hold them alone

    # A fresh receiver is held only by the call; after a setup on it there
    # is nothing left to look at.
    del receiver
    gc.collect()                        # what the last call left in cycles
    before = sys.getrefcount(VESSEL)
    probe = None if fresh else VESSEL
    outcome = None
    try:
        if entry == "new":
            result = hullvex.NavCalc(*positional, **keywords)
        elif wrong_receiver:
            result = getattr(hullvex.NavCalc, entry)(42, *positional, **keywords)
        else:
            result = getattr(holder[0] if fresh else VESSEL, entry)(*positional, **keywords)
    except BaseException as error:  # noqa: BLE001
        outcome = error
        result = None
    check(call, outcome, result, binding_fault, wrong_receiver, probe)
    # The borrow was released and the reference it held given back (the
    # outcome's traceback can hold frames that refer to the vessel).
    del outcome, result, probe
    gc.collect()                        # frames caught in a reference cycle
    assert sys.getrefcount(VESSEL) == before, "the vessel kept a reference"
    call.receiver = None
    assert VESSEL.setup(10.0, True) is None
    assert same(VESSEL.compute(45.0, 5, 2.5, 45.0), -0.87)


def check(call, outcome, result, binding_fault, wrong_receiver, probe):
    if binding_fault is not None or wrong_receiver:
        assert type(outcome) is TypeError, (binding_fault, wrong_receiver, outcome)
        return
    if outcome is None:
        assert not call.refused, call.converted
        expected = model_outcome(call, reference_vessel)
        assert expected is not None and expected[0] == "value", (call.converted, expected)
        if call.entry == "compute":
            got = result
        elif call.entry == "setup":
            assert result is None
            if probe is None:
                return
            got = probe.compute(45.0, 5, 2.5, 45.0)
        else:
            got = result.compute(45.0, 5, 2.5, 45.0)
        assert same(got, expected[1]), (call.entry, call.converted, got, expected)
        return
    kind = type(outcome)
    if kind is STOP:
        assert str(outcome) in STOP_MESSAGES, outcome
        if not call.refused:
            assert model_outcome(call, reference_vessel) == ("stop",), call.converted
        return
    if kind is RuntimeError:
        assert call.reentered and str(outcome) in BORROW_MESSAGES, outcome
        return
    assert kind in (TypeError, TypeErrorOfMine, ValueError, OverflowError, Interrupt), (
        kind, outcome)
    if not call.refused:
        # Only the module's own refusal is left: a Beaufort number beyond 32 bits.
        assert kind is OverflowError and call.entry == "compute", outcome
        assert not -(2**31) <= call.converted["wind_scale"] <= 2**31 - 1, outcome


class Sink:
    """Stands in for sys.stderr: resumed stops print their traces there."""

    def write(self, text):
        return len(text)

    def flush(self):
        pass


def quiet():
    warnings.simplefilter("ignore")
    sys.unraisablehook = lambda report: None
    # Collections only where the reference counts are compared, so that
    # garbage of one call is gone before the next one counts (and the
    # interpreter's own objects are left out of every collection).
    gc.collect()
    gc.freeze()
    gc.disable()


def main():
    if sys.argv[1:2] == ["--hypothesis"]:
        from hypothesis import given, settings, strategies
        examples = int(sys.argv[2])

        @settings(max_examples=examples, deadline=None, database=None)
        @given(strategies.binary(max_size=96))
        def run(data):
            one_call(data)

        load_voyage()
        quiet()
        run()
        return
    import atheris
    # Coverage is gathered from the Python side: the harness's own branches
    # record which conversions ran, what they did and how the call ended.
    atheris.instrument_all()
    load_voyage()
    quiet()
    atheris.Setup(sys.argv, one_call)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
