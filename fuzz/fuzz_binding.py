"""The binding fuzzed by a hostile caller.

Each input is a byte string from which one call is built: an entry point
(the constructor, setup or compute), a call shape (by position, by keyword,
through a keyword dictionary, mixed, with a binding fault, or on a wrong
receiver) and, for every parameter, an argument that is a plain value or an
object whose __float__, __index__ or __bool__ returns an odd value, raises
(a stop included), calls back into the same vessel, empties or rewrites the
keyword dictionary, or drops the last other reference to the vessel.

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
        call_and_check(data)
    finally:
        sys.stderr = sys.__stderr__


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

        quiet()
        run()
        return
    import atheris
    # Coverage is gathered from the Python side: the harness's own branches
    # record which conversions ran, what they did and how the call ended.
    atheris.instrument_all()
    quiet()
    atheris.Setup(sys.argv, one_call)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
