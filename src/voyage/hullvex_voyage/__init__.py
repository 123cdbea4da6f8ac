"""Voyages through a weather forecast: how long a route takes, and the weather met on it.

    forecast = Forecast(time, latitude, longitude, wind_u=..., wind_v=..., wave_height=..., wave_direction=...)
    result = sail(forecast, (displacement, length, breadth, draught), waypoints, departure, speed_kts)
    best = route(forecast, (displacement, length, breadth, draught), start, end, departure, speed_kts)

The stepping runs in the compiled core (hullvex_voyage._core) without the
interpreter lock; this package checks the arguments, broadcasts them and
shapes the results.
"""

from importlib.metadata import version as _version

from ._forecast import Forecast
from ._legs import Legs, legs
from ._required_speed import RequiredSpeed, SpeedStatus, required_speed
from ._route import Isochrones, Routes, RouteStatus, route
from ._sail import Samples, Status, Voyages, sail

__all__ = ["Forecast", "Isochrones", "Legs", "RequiredSpeed", "RouteStatus", "Routes", "Samples", "SpeedStatus",
           "Status", "Voyages", "legs", "required_speed", "route", "sail"]
__version__: str = _version("hullvex")
