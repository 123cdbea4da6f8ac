from typing import final

__all__ = ["NavCalc"]

@final
class NavCalc:
    def __new__(cls, displacement: float, length: float, breadth: float, draught: float) -> NavCalc: ...
    def setup(self, /, speed_kts: float, laden: bool) -> None:
        """动态设置：航速 + 装载状态
会自动重新计算 fr / af 等依赖项"""
    def compute(self, /, wind_beta: float, wind_scale: int, wave_height: float, wave_beta: float) -> float: ...
