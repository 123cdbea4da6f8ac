"""Voyages.to_dataset and RequiredSpeed.to_dataset: the results as one labelled xarray Dataset.

Every path gives the same Dataset of the same bits: numpy arguments, a
forecast from xarray, DataArray arguments, Dask arguments. The batch's
dimensions are named after the labelled inputs (aligned from the right, as
the arguments broadcast), else by dims=, else voyage, voyage_1, ...; the
Dataset writes to NetCDF and reads back with its status as names.
"""

from __future__ import annotations

import dataclasses
import pickle
import sys
from typing import NamedTuple

import numpy as np
import pytest

xr = pytest.importorskip("xarray", reason="xarray is not installed (it comes with the test extra)")
da = pytest.importorskip("dask.array", reason="Dask is not installed (it comes with the test extra)")

try:
    import hullvex_voyage._core  # noqa: F401
except ModuleNotFoundError:
    import _fake_voyage_core

    sys.modules["hullvex_voyage._core"] = _fake_voyage_core

import hullvex_voyage as hv  # noqa: E402

_dataset = sys.modules["hullvex_voyage._dataset"]

SHIP = (50000.0, 200.0, 32.0, 12.0)
ROUTE = np.array([(35.0, -25.0), (45.0, -25.0)])
TIMES = np.array(["2026-03-01T00", "2026-03-02T00", "2026-03-04T00"], dtype="datetime64[ns]")
# The second departure outlasts the forecast in the strongest head wind, the third in every member.
DEPARTURES = np.datetime64("2026-03-01T00", "ns") + np.array([0, 12, 60]).astype("timedelta64[h]")
NORTH = np.array([-4.0, -8.0, -20.0])  # each member's wind towards the south, m/s
GRID = ("time", "latitude", "longitude")


@pytest.fixture(scope="module")
def dataset():
    """An ensemble of three members as a reader gives it: a member dimension with coordinates."""
    latitude, longitude = np.arange(30.0, 51.0), np.arange(-40.0, -9.0)
    shape = (TIMES.size, latitude.size, longitude.size)
    members = ("number", *GRID)
    return xr.Dataset({"u10": (members, np.zeros((3, *shape))),
                       "v10": (members, NORTH[:, None, None, None] * np.ones(shape)),
                       "swh": (GRID, np.full(shape, 2.0)), "mwd": (GRID, np.zeros(shape))},
                      coords={"time": TIMES, "latitude": latitude, "longitude": longitude,
                              "number": [0, 1, 2], "model": ("number", ["calm", "fresh", "gale"])})


@pytest.fixture(scope="module")
def forecast(dataset):
    """The same forecast from arrays: no labels."""
    arrays = {name: dataset[key].values for name, key in
              (("wind_u", "u10"), ("wind_v", "v10"), ("wave_height", "swh"), ("wave_direction", "mwd"))}
    return hv.Forecast(TIMES, dataset.latitude.values, dataset.longitude.values, **arrays)


@pytest.fixture(scope="module")
def single(dataset):
    """One member of it, from arrays: a batch of the arguments' shape alone."""
    member = dataset.isel(number=1)
    return hv.Forecast(TIMES, member.latitude.values, member.longitude.values, wind_u=member.u10.values,
                       wind_v=member.v10.values, wave_height=member.swh.values, wave_direction=member.mwd.values)


def sail(forecast, departure=DEPARTURES[:, None], speed=12.0, **options):
    return hv.sail(forecast, SHIP, ROUTE, departure, speed, step=np.timedelta64(2, "h"), **options)


def assert_holds_the_result(dataset, result):
    """Every field of the result, bit for bit, under its name (the samples' under theirs)."""
    for name in hv.Voyages._fields[:-1]:
        assert dataset[name].values.dtype == getattr(result, name).dtype, name
        assert dataset[name].values.tobytes() == np.asarray(getattr(result, name)).tobytes(), name
    if result.samples is None:
        assert "sample_count" not in dataset and "sample" not in dataset.dims
        return
    for field in dataclasses.fields(hv.Samples):
        values = dataset["sample_count" if field.name == "count" else field.name].values
        want = getattr(result.samples, field.name)
        assert values.dtype == want.dtype and values.tobytes() == want.tobytes(), field.name
    assert dataset.sizes["sample"] == result.samples.time.shape[-1]


# ------------------------------------------------------------ the fields


@pytest.mark.parametrize("samples", [False, True], ids=["summary", "samples"])
def test_every_field_with_its_units_and_the_status_flags(forecast, samples):
    result = sail(forecast, samples=samples)
    dataset = result.to_dataset()
    assert_holds_the_result(dataset, result)
    assert set(result.status.ravel().tolist()) >= {hv.Status.ARRIVED, hv.Status.PAST_FORECAST}
    for name, variable in dataset.data_vars.items():
        assert variable.attrs["long_name"], name
        # to_netcdf refuses a units attribute on a datetime64 variable.
        assert ("units" in variable.attrs) == (variable.dtype.kind != "M"), name
    assert dataset.hours.attrs["units"] == "h" and dataset.mean_change.attrs["units"] == "knot"
    flags = dataset.status.attrs
    assert flags["flag_values"].dtype == np.int8 and flags["flag_values"].tolist() == list(range(7))
    assert flags["flag_meanings"].split() == [status.name for status in hv.Status]
    # Plain arrays still, with samples of their documented type.
    assert type(result.hours) is np.ndarray and (result.samples is None or type(result.samples) is hv.Samples)


@pytest.mark.parametrize("departure, dims, names", [
    (DEPARTURES[:, None], None, ("voyage", "voyage_1")),
    (DEPARTURES[:, None], ("departure", "member"), ("departure", "member")),
    (DEPARTURES[:, None], ["departure", None], ("departure", "voyage")),
    (DEPARTURES[:, None], (None, "voyage"), ("voyage_1", "voyage")),
    (DEPARTURES[0], None, ("voyage",)),
], ids=["default", "dims", "dims_and_a_default", "defaults_around_dims", "one_dimension"])
def test_unlabelled_dimensions_are_named_by_dims_or_voyage(forecast, departure, dims, names):
    dataset = sail(forecast, departure).to_dataset(dims=dims)
    assert tuple(dataset.hours.dims) == names and not dataset.coords


def test_one_voyage_gives_scalars_and_its_samples(dataset):
    one = hv.sail(hv.Forecast.from_xarray(dataset.isel(number=0)), SHIP, ROUTE, DEPARTURES[0], 12.0, samples=True)
    table = one.to_dataset()
    assert table.hours.dims == () and table.latitude.dims == ("sample",)
    assert int(one.samples.count) == int(table.sample_count) == table.sizes["sample"] > 0


def test_a_field_added_to_the_result_is_a_variable_of_its_table_entry():
    # A result with arrivals at each waypoint: a dimension of their own after the batch's.
    class WithWaypoints(NamedTuple):
        arrival: np.ndarray
        waypoint_arrival: np.ndarray
        status: np.ndarray
        samples: None

    arrival = np.array(["2026-03-02", "NaT"], dtype="datetime64[ns]")
    at_waypoints = np.array([["2026-03-01", "2026-03-02"], ["2026-03-01", "NaT"]], dtype="datetime64[ns]")
    result = WithWaypoints(arrival, at_waypoints, np.array([0, 2], dtype=np.int8), None)
    dataset = _dataset.to_dataset(result, None, _dataset.VOYAGE_FIELDS, hv.Status)
    assert dataset.waypoint_arrival.dims == ("voyage", "waypoint") and "units" not in dataset.waypoint_arrival.attrs
    assert dataset.waypoint_arrival.values.tobytes() == at_waypoints.tobytes()


def test_every_field_has_an_entry_in_the_tables():
    # An entry without a field is one being added elsewhere (waypoint_arrival).
    assert set(hv.Voyages._fields) - {"samples"} <= set(_dataset.VOYAGE_FIELDS)
    assert set(hv.RequiredSpeed._fields) == set(_dataset.REQUIRED_SPEED_FIELDS)
    assert set(hv.Samples.__dataclass_fields__) == set(_dataset.SAMPLE_FIELDS)


# ------------------------------------------------------------ labelled inputs


def test_a_forecast_from_xarray_names_its_members(dataset, forecast):
    labelled = sail(hv.Forecast.from_xarray(dataset), samples=True)
    # The summary fields and the samples as from arrays: numpy, and Samples.
    plain = sail(forecast, samples=True)
    assert type(labelled.samples) is hv.Samples and type(labelled.hours) is np.ndarray
    assert int(labelled.samples.count[0, 0]) == int(plain.samples.count[0, 0]) > 0
    got = labelled.to_dataset()
    assert got.hours.dims == ("voyage", "number") and got.latitude.dims == ("voyage", "number", "sample")
    assert got.number.values.tolist() == [0, 1, 2] and got.model.values.tolist() == ["calm", "fresh", "gale"]
    assert got.model.dims == ("number",)
    assert_holds_the_result(got, plain)
    assert got.drop_vars(["number", "model"]).equals(plain.to_dataset(dims=("voyage", "number")))


def test_members_broadcast_along_the_batch_do_not_name_it(dataset):
    # One member against three departures in the same place: its size does not fit the batch's.
    one = hv.Forecast.from_xarray(dataset.isel(number=[1]))
    got = sail(one, departure=DEPARTURES).to_dataset()
    assert got.hours.dims == ("voyage",) and not got.coords


def test_dataarray_arguments_name_their_dimensions(single):
    departure = xr.DataArray(DEPARTURES, dims="departure", coords={"departure": DEPARTURES})
    # Speeds along a second dimension of their own, of size one: broadcast, so it names nothing.
    speed = xr.DataArray([[10.0], [14.0]], dims=("speed", "one"),
                         coords={"speed": [10.0, 14.0], "one": ["x"], "label": ("speed", ["slow", "fast"])})
    routes = xr.DataArray(np.stack([ROUTE, ROUTE[::-1]])[:, None, None], dims=("route", "a", "b", "point", "axis"),
                          coords={"point": [0, 1]})
    result = hv.sail(single, SHIP, routes, departure, speed)
    got = result.to_dataset()
    assert got.hours.dims == ("route", "speed", "departure")
    assert set(got.coords) == {"departure", "speed", "label"}
    assert got.label.dims == ("speed",) and got.departure.values.tolist() == DEPARTURES.tolist()
    plain = hv.sail(single, SHIP, routes.values, DEPARTURES, speed.values)
    assert got.drop_vars(["departure", "speed", "label"]).equals(plain.to_dataset(dims=("route", "speed", "departure")))


def test_the_vessel_and_laden_as_dataarrays(single):
    draught = xr.DataArray([12.0, 9.0], dims="draught", coords={"draught": [12.0, 9.0]})
    laden = xr.DataArray([[True], [False]], dims=("laden", "draught"))  # broadcast along the draughts
    got = hv.sail(single, (50000.0, 200.0, 32.0, draught), ROUTE, DEPARTURES[0], 12.0, laden=laden).to_dataset()
    assert got.hours.dims == ("laden", "draught") and got.draught.values.tolist() == [12.0, 9.0]


def test_labels_and_dims_together(dataset):
    labelled = sail(hv.Forecast.from_xarray(dataset))
    assert labelled.to_dataset(dims=("departure", "number")).hours.dims == ("departure", "number")
    assert labelled.to_dataset(dims=("departure", None)).hours.dims == ("departure", "number")


def test_labels_are_kept_by_pickle(dataset):
    labelled = sail(hv.Forecast.from_xarray(dataset))
    again = pickle.loads(pickle.dumps(labelled))
    assert again.to_dataset().identical(labelled.to_dataset())


REFUSED = {
    "a str for dims": (dict(dims="departure"), None, TypeError, r"dims: a sequence of names, one for each of "
                                                                r"the 2 batch dimensions, not str"),
    "too few names": (dict(dims=("departure",)), None, ValueError, r"dims: 1 names for 2 batch dimensions"),
    "a name not a str": (dict(dims=("departure", 3)), None, TypeError, r"dims\[1\]: a str \(or None\), not int"),
    "a name twice": (dict(dims=("a", "a")), None, ValueError, r"batch dimensions 0 and 1 are both named 'a'"),
    "a name of a field": (dict(dims=("hours", None)), None, ValueError,
                          r"batch dimension 0 is named 'hours' \(by dims\), as a result field is"),
    "dims against a label": (dict(dims=("departure", "member")), "members", ValueError,
                             r"dims\[1\] is 'member', but the forecast's members names that dimension 'number'"),
    "inputs that disagree": ({}, "speeds named otherwise", ValueError,
                             r"batch dimension 1 is 'number' in the forecast's members but 'speed' in speed_kts"),
    "a dimension named as a field": ({}, "departures along time", ValueError,
                                     r"batch dimension 0 is named 'time' \(by departure\)"),
    "a coordinate named as a field": ({}, "a latitude coordinate", ValueError,
                                      r"departure has a coordinate 'latitude', as a result field is named"),
    "coordinates that differ": ({}, "numbers that differ", ValueError,
                                r"the coordinate 'number' differs between the forecast's members and speed_kts"),
}


def refused_call(case, dataset, forecast):
    """The result whose to_dataset is refused: from arrays, or from the inputs a case names."""
    members = hv.Forecast.from_xarray(dataset)
    column = DEPARTURES[:, None]
    calls = {
        None: lambda: sail(forecast),
        "members": lambda: sail(members),
        "speeds named otherwise": lambda: sail(members, speed=xr.DataArray([10.0, 11.0, 12.0], dims="speed")),
        "departures along time": lambda: sail(forecast, xr.DataArray(column, dims=("time", "member")),
                                              samples=True),
        "a latitude coordinate": lambda: sail(forecast, xr.DataArray(column, dims=("departure", "member"),
                                                                     coords={"latitude": 40.0}), samples=True),
        "numbers that differ": lambda: sail(members, speed=xr.DataArray([10.0, 11.0, 12.0], dims="number",
                                                                        coords={"number": [5, 6, 7]})),
    }
    return calls[case]()


@pytest.mark.parametrize("case", sorted(REFUSED))
def test_refused_names_are_named(dataset, forecast, case):
    keywords, inputs, error, message = REFUSED[case]
    result = refused_call(inputs, dataset, forecast)  # the call itself succeeds: only the labels clash
    with pytest.raises(error, match=message):
        result.to_dataset(**keywords)


# ------------------------------------------------------------ lazy results


def test_lazy_results_give_a_dataset_of_dask_arrays(forecast):
    lazy = sail(forecast, departure=da.from_array(DEPARTURES[:, None], chunks=1))
    got = lazy.to_dataset(dims=("departure", None))
    assert all(isinstance(variable.data, da.Array) for variable in got.data_vars.values())
    assert got.hours.chunks == ((1, 1, 1), (3,))
    assert got.compute().identical(sail(forecast).to_dataset(dims=("departure", None)))


def test_a_member_chunked_forecast_from_xarray_gives_its_labels_lazily(dataset, forecast):
    lazy = sail(hv.Forecast.from_xarray(dataset.chunk({"number": 1})))
    got = lazy.to_dataset()
    assert isinstance(got.hours.data, da.Array) and got.hours.dims == ("voyage", "number")
    assert got.hours.chunks[-1] == (1, 1, 1) and got.model.values.tolist() == ["calm", "fresh", "gale"]
    assert_holds_the_result(got.compute(), sail(forecast))


def test_required_speed(dataset, forecast):
    # The deadlines along the departures, broadcast along the members.
    arrive_by = xr.DataArray((DEPARTURES + np.timedelta64(60, "h"))[:, None], dims=("departure", "one"))
    found = hv.required_speed(hv.Forecast.from_xarray(dataset), SHIP, ROUTE, DEPARTURES[:, None], arrive_by,
                              speed_range=(6.0, 20.0), resolution=0.5)
    assert type(found.speed_kts) is np.ndarray
    got = found.to_dataset()
    assert got.speed_kts.dims == ("departure", "number") and got.speed_kts.attrs["units"] == "knot"
    assert "units" not in got.arrival.attrs
    assert got.status.attrs["flag_meanings"].split() == [status.name for status in hv.SpeedStatus]
    assert got.status.attrs["flag_values"].tolist() == [status.value for status in hv.SpeedStatus]
    plain = hv.required_speed(forecast, SHIP, ROUTE, DEPARTURES[:, None], arrive_by.values,
                              speed_range=(6.0, 20.0), resolution=0.5)
    assert {hv.SpeedStatus.FOUND, hv.SpeedStatus.PAST_FORECAST} <= set(plain.status.ravel().tolist())
    assert got.drop_vars(["number", "model"]).equals(plain.to_dataset(dims=("departure", "number")))


# ------------------------------------------------------------ files and packages


@pytest.mark.parametrize("engine, module", [("h5netcdf", "h5netcdf"), ("netcdf4", "netCDF4")])
def test_a_netcdf_file_reads_back_with_status_names(dataset, engine, module, tmp_path):
    pytest.importorskip(module, reason=f"{module} is not installed (it comes with the test extra)")
    result = sail(hv.Forecast.from_xarray(dataset), samples=True)
    written = result.to_dataset()
    written.to_netcdf(tmp_path / "voyages.nc", engine=engine)
    with xr.open_dataset(tmp_path / "voyages.nc", engine=engine) as read:
        flags = read.status.attrs
        names = dict(zip(flags["flag_values"].tolist(), flags["flag_meanings"].split()))
        assert [names[v] for v in read.status.values.ravel().tolist()] == [
            hv.Status(v).name for v in result.status.ravel().tolist()]
        for name, variable in read.data_vars.items():
            assert variable.attrs.get("units") == written[name].attrs.get("units"), name
            assert variable.values.dtype == written[name].values.dtype, name
            assert np.array_equal(variable.values, written[name].values, equal_nan=True), name
        assert read.arrival.values.tobytes() == result.arrival.tobytes()
        assert read.model.values.tolist() == ["calm", "fresh", "gale"]


def test_without_xarray_the_error_names_the_extra(forecast, monkeypatch):
    monkeypatch.setitem(sys.modules, "xarray", None)  # as if it were not installed
    result = sail(forecast, samples=True)
    assert type(result) is hv.Voyages
    with pytest.raises(ModuleNotFoundError, match=r"to_dataset needs xarray.*the forecast extra: "
                                                  r"pip install \"hullvex\[forecast\]\""):
        result.to_dataset()
